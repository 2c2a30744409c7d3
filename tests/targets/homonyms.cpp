// Target with many modules of one name (built 64-bit and 32-bit): copies the
// fixture DLL beside it (modelfix64.dll, or modelfix32.dll in the 32-bit
// build) into N folders and loads every copy. Reports as key=value lines,
// ending with "ready=1", then waits for a line on stdin and removes the
// copies.
//
//   command line: N [distinct]
//     N         number of copies (10 when absent)
//     distinct  the copies are named same1.dll .. sameN.dll, all in one
//               folder, instead of same.dll in N folders (the same work
//               without homonyms, to compare with)
//   count       copies loaded (N)
//   dir         the folder under which the copies lie
//   first       base of the first copy
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../common/TargetSupport.h"

namespace {

using namespace targetsupport;

std::wstring BinDir() {
    const std::wstring s = ModulePath(nullptr);
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

void RemoveTree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring n = fd.cFileName;
            if (n == L"." || n == L"..") continue;
            const std::wstring p = dir + L"\\" + n;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(p);
            else
                DeleteFileW(p.c_str());
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10;
    const bool distinct = argc > 2 && std::string(argv[2]) == "distinct";
    if (n < 1) Fail("count");
    const std::wstring fixture = BinDir() + (sizeof(void*) == 8 ? L"modelfix64.dll" : L"modelfix32.dll");

    wchar_t tmp[MAX_PATH];
    const DWORD tl = GetTempPathW(MAX_PATH, tmp);
    if (!tl || tl >= MAX_PATH) Fail("GetTempPath");
    const std::wstring root = std::wstring(tmp) + L"kvhomonyms";
    CreateDirectoryW(root.c_str(), nullptr);
    // Copies left by targets that were ended before they could remove them.
    {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((root + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring d = fd.cFileName;
                if (d == L"." || d == L".." || !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
                // Only the folders of targets that have ended.
                HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, DWORD(std::wcstoul(d.c_str(), nullptr, 10)));
                if (p) {
                    const bool ended = WaitForSingleObject(p, 0) == WAIT_OBJECT_0;
                    CloseHandle(p);
                    if (!ended) continue;
                }
                RemoveTree(root + L"\\" + d);
            } while (FindNextFileW(h, &fd));
            FindClose(h);
        }
    }
    const std::wstring dir = root + L"\\" + std::to_wstring(GetCurrentProcessId());
    // A folder left by an ended target of the same id is taken over.
    auto makeDir = [](const std::wstring& d) {
        if (!CreateDirectoryW(d.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) Fail("CreateDirectory");
    };
    makeDir(dir);

    std::vector<HMODULE> loaded;
    loaded.reserve(size_t(n));
    for (long i = 1; i <= n; ++i) {
        std::wstring file;
        if (distinct) {
            file = dir + L"\\same" + std::to_wstring(i) + L".dll";
        } else {
            const std::wstring sub = dir + L"\\" + std::to_wstring(i);
            makeDir(sub);
            file = sub + L"\\same.dll";
        }
        if (!CopyFileW(fixture.c_str(), file.c_str(), FALSE)) Fail("CopyFile");
        HMODULE m = LoadLibraryW(file.c_str());
        if (!m) Fail("LoadLibrary " + Narrow(file));
        loaded.push_back(m);
    }
    Report("count", uint64_t(loaded.size()));
    Report("dir", Narrow(dir));
    Report("first", A(loaded.front()));

    ReadyAndWait();
    for (HMODULE m : loaded) FreeLibrary(m);
    RemoveTree(dir);
    return 0;
}
