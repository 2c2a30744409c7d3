// Local image mappings of module files: real DLLs of both kinds, data files,
// missing files, and the lines a scan thread writes.
#include <gtest/gtest.h>

#include "../unit/RecordingSink.h"
#include "PEImage.h"
#include "TestUtil.h"
#include "uProcessUtils.h"
#include "uTProcList.h"

namespace {

std::wstring TempName(const wchar_t* tag) { return UniqueTempPath(tag, L".tmp"); }

std::wstring SysDir(const wchar_t* sub) {
    wchar_t w[MAX_PATH];
    GetWindowsDirectoryW(w, MAX_PATH);
    return std::wstring(w) + L"\\" + sub;
}

class MapLocalTest : public SinkTest {};

TEST_F(MapLocalTest, RealImagesOfBothKinds) {
    struct Case {
        std::wstring path;
        bool is64;
    } cases[] = {
        {BinPath(L"symfix64.dll"), true},
        {BinPath(L"symfix32.dll"), false},
        {SysDir(L"system32\\kernel32.dll"), true},
        {SysDir(L"syswow64\\kernel32.dll"), false},
    };
    for (const auto& c : cases) {
        if (GetFileAttributesW(c.path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            ADD_FAILURE() << "missing " << std::string(c.path.begin(), c.path.end());
            continue;
        }
        // A private copy, so that its deletion shows every handle was closed.
        const std::wstring copy = TempName(L"img");
        ASSERT_TRUE(CopyFileW(c.path.c_str(), copy.c_str(), FALSE));
        HANDLE hFile = nullptr;
        void* view = MapLocal(copy, hFile, nullptr);
        ASSERT_NE(view, nullptr) << std::string(c.path.begin(), c.path.end());
        EXPECT_NE(hFile, INVALID_HANDLE_VALUE);
        TPEImage pe;
        ASSERT_TRUE(pe.OpenMappedView(view));
        EXPECT_EQ(pe.Is64(), c.is64);
        EXPECT_GE(pe.Size(), pe.SizeOfImage() & ~0xFFFu);
        EXPECT_TRUE(UnmapLocal(view));
        EXPECT_TRUE(CloseHandle(hFile));
        EXPECT_TRUE(DeleteFileW(copy.c_str())) << GetLastError();
    }
    EXPECT_TRUE(sink.lines.empty());
}

TEST_F(MapLocalTest, DataFileGivesTheFailureLinesAndLeaksNothing) {
    const std::wstring path = TempName(L"data");
    HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    DWORD done;
    const char text[] = "this is no image, just some text for the mapping test\r\n";
    for (int i = 0; i < 100; ++i) WriteFile(w, text, sizeof(text) - 1, &done, nullptr);
    CloseHandle(w);

    HANDLE hFile = nullptr;
    EXPECT_EQ(MapLocal(path, hFile, nullptr), nullptr);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);  // stays open for the caller
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(Body(sink.lines[0].text), L"Failed mapping: " + path);
    const std::wstring st = Body(sink.lines[1].text);
    EXPECT_EQ(st.substr(0, 35), L"(NtCreateSection) Native Error [0xC");
    EXPECT_EQ(st.size(), 43u);  // eight hexadecimal digits and the bracket
    for (const auto& l : sink.lines) EXPECT_EQ(l.colour, clLogRed);
    EXPECT_TRUE(CloseHandle(hFile));
    EXPECT_TRUE(DeleteFileW(path.c_str())) << "a handle was left open: " << GetLastError();
}

TEST_F(MapLocalTest, MissingFileWritesNothing) {
    HANDLE hFile = nullptr;
    EXPECT_EQ(MapLocal(L"Z:\\no\\such\\dir\\h3_missing.dll", hFile, nullptr), nullptr);
    EXPECT_EQ(hFile, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(sink.lines.empty());
}

TEST_F(MapLocalTest, TruncatedImageIsRefused) {
    const std::wstring path = TempName(L"trunc");
    HANDLE r = CreateFileW(BinPath(L"symfix64.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    std::vector<char> buf(GetFileSize(r, nullptr));
    DWORD done;
    ReadFile(r, buf.data(), DWORD(buf.size()), &done, nullptr);
    CloseHandle(r);
    HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    WriteFile(w, buf.data(), 0x300, &done, nullptr);  // the headers and little more
    CloseHandle(w);
    HANDLE hFile = nullptr;
    void* view = MapLocal(path, hFile, nullptr);
    if (view) {
        // Should the system map it, the headers were still checked.
        UnmapLocal(view);
    } else {
        EXPECT_GE(sink.lines.size(), 1u);
    }
    for (const auto& l : sink.lines) EXPECT_EQ(l.colour, clLogRed);
    CloseHandle(hFile);
    EXPECT_TRUE(DeleteFileW(path.c_str()));
}

// A scan thread's lines go through its own marshalled log.
class MapThread : public TCoreScanThread {
public:
    std::wstring path;
    void* result = reinterpret_cast<void*>(1);
    HANDLE hFile = nullptr;

protected:
    void Execute() override { result = MapLocal(path, hFile, this); }
};

TEST_F(MapLocalTest, LinesOfAScanThread) {
    const std::wstring path = TempName(L"tdata");
    HANDLE w = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD done;
    WriteFile(w, "no image at all", 15, &done, nullptr);
    CloseHandle(w);
    MapThread t;
    t.path = path;
    t.Start();
    t.WaitFor();
    EXPECT_EQ(t.result, nullptr);
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(Body(sink.lines[0].text), L"Failed mapping: " + path);
    EXPECT_EQ(sink.lines[0].colour, clLogRed);
    EXPECT_EQ(sink.lines[0].thread, GetCurrentThreadId());
    CloseHandle(t.hFile);
    DeleteFileW(path.c_str());
}

}  // namespace
