// Module model: look-ups, the loader lists of 32- and 64-bit targets and the
// mapping walk, on scripted systems.
#include <gtest/gtest.h>

#include <algorithm>

#include "RTL.h"
#include "RecordingSink.h"
#include "ScriptedTargetOS.h"
#include "gClasses.h"
#include "uProcessUtils.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

// Builds a heap module with both ModState and ModBackup set to the same state, so a test can check
// later whether the walk changed one of them. Every caller here passes the pointer straight to a
// TModList's Add.
TModule* Mod(const wchar_t* name, int64_t base, int64_t size, eModType st = modLinkedImage) {
    TModule* m = new TModule;
    m->ModuleName = name;
    m->ModuleBase = base;
    m->ModuleSize = size;
    m->ModState = m->ModBackup = st;
    return m;
}

// Records every progress position, not only the last.
class ProgressSink : public RecordingSink {
public:
    // Forwards to the base first, so its record of the last position still holds. It then keeps
    // the whole sequence, which lets a test check the order of resets and steps, such as {0, 1, 2,
    // 3, 0}.
    void SetProgressPosition(int32_t pos) override {
        RecordingSink::SetProgressPosition(pos);
        positions.push_back(pos);
    }
    std::vector<int32_t> positions;
};

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Registers the test thread as the main thread. The worker-thread test expects its header
        // line to carry this thread's id.
        SetMainThreadID(GetCurrentThreadId());
        SetLogSink(&sink);
        // The version globals are saved here and put back in TearDown. A test that sets 6.1, such
        // as the 64-bit layout failure, therefore does not change the path that later tests take.
        savedMajor = g_dwMajorVersion;
        savedMinor = g_dwMinorVersion;
        g_dwMajorVersion = 10;  // no api-set walk unless a test asks for it
        g_dwMinorVersion = 0;
        proc.PID = 1234;
        proc.Name = L"app.exe";
        proc.Path = L"C:\\app\\app.exe";
        proc.bAccess = true;
    }
    void TearDown() override {
        SetLogSink(nullptr);
        g_dwMajorVersion = savedMajor;
        g_dwMinorVersion = savedMinor;
    }

    // Keeps only non-bold lines of one colour, so the bold "Getting ..." headers drop out. The
    // first 11 characters are cut from each line, the same cut the tests apply to sink.lines[0],
    // so what remains is the message body that a test compares.
    std::vector<std::wstring> Lines(COLORREF colour) {
        std::vector<std::wstring> r;
        for (auto& l : sink.lines)
            if (l.colour == colour && !l.bold) r.push_back(l.text.substr(11));
        return r;
    }
    // Walks the list directly rather than through the look-ups, so discarded entries and repeated
    // bases are also returned. For example, the three nameless pieces at 0x20000 come back as
    // three entries.
    std::vector<TModule*> ByBase(int64_t base) {
        std::vector<TModule*> r;
        for (TModule* m : *proc.ModList)
            if (m->ModuleBase == base) r.push_back(m);
        return r;
    }

    ProgressSink sink;
    ScriptedTargetOS os;
    // Declared after os, so os is built before it is installed and is destroyed only after this
    // scope has uninstalled it.
    ScopedTargetOS scoped{&os};
    TProcess proc;
    uint32_t savedMajor = 0, savedMinor = 0;
};

// ---------------------------------------------------------------------------
// Look-ups
// ---------------------------------------------------------------------------

TEST(ModListLookup, SkipDiscardedAndCompareNamesInAsciiUpperCase) {
    // GetItem indexes the raw list, while InList and the look-ups by base and by name skip
    // modDiscard entries. Name matching folds case only for ASCII letters.
    TModList L;
    L.Add(Mod(L"gone.dll", 0x1000, 0x1000, modDiscard));
    L.Add(Mod(L"kernel32.dll", 0x10000, 0x2000));
    L.Add(Mod(L"KERNELBASE.DLL", 0x12000, 0x1000));
    L.Add(Mod(L"\u00e9t\u00e9.dll", 0x20000, 0x1000));

    EXPECT_EQ(L.Count(), 4);
    EXPECT_EQ(L.GetItem(0)->ModuleName, L"gone.dll");  // GetItem does not skip
    EXPECT_FALSE(L.InList(0x1000));
    EXPECT_EQ(L.GetModuleByBaseAddress(0x1000), nullptr);
    EXPECT_EQ(L.GetModuleByName(L"gone.dll"), nullptr);
    EXPECT_TRUE(L.InList(0x10000));
    EXPECT_EQ(L.GetModuleByName(L"KERNEL32.DLL"), L.GetItem(1));
    EXPECT_EQ(L.GetModuleByName(L"kernelbase.dll"), L.GetItem(2));
    // Only a to z fold.
    EXPECT_EQ(L.GetModuleByName(L"\u00c9T\u00c9.DLL"), nullptr);
    // Matches because only the ASCII 'T' needs folding; the two accented characters are already
    // equal code points.
    EXPECT_EQ(L.GetModuleByName(L"\u00e9T\u00e9.DLL"), L.GetItem(3));
}

// A module covers base <= addr < base + size. For example, a.dll at 0x10000 of size 0x2000 ends at
// 0x12000, which already belongs to b.dll. A size of 0 covers nothing, and -1 and INT64_MAX match
// no module.
TEST(ModListLookup, PointerRangeIsHalfOpen) {
    TModList L;
    L.Add(Mod(L"a.dll", 0x10000, 0x2000));
    L.Add(Mod(L"b.dll", 0x12000, 0x1000));
    L.Add(Mod(L"high.dll", 0x7FF800000000LL, 0x1000));
    L.Add(Mod(L"empty", 0x30000, 0));
    struct Case {
        int64_t addr;
        const wchar_t* name;  // nullptr: none
    } cases[] = {
        {0xFFFF, nullptr},          {0x10000, L"a.dll"},        {0x11FFF, L"a.dll"},
        {0x12000, L"b.dll"},        {0x12FFF, L"b.dll"},        {0x13000, nullptr},
        {0x7FF800000000LL, L"high.dll"}, {0x7FF800000FFFLL, L"high.dll"}, {0x7FF800001000LL, nullptr},
        {0x30000, nullptr},         {-1, nullptr},              {INT64_MAX, nullptr},
    };
    for (const Case& c : cases) {
        TModule* m = L.GetModuleByPointer(c.addr);
        if (c.name) {
            ASSERT_NE(m, nullptr) << std::hex << c.addr;
            EXPECT_EQ(m->ModuleName, c.name) << std::hex << c.addr;
        } else {
            EXPECT_EQ(m, nullptr) << std::hex << c.addr;
        }
    }
}

// Handles are compared without regard to case, and the search runs from the end. The discarded c
// is skipped, so b, added after a, answers rather than a.
TEST(ModListLookup, SymHandleFindsTheLatestHomonym) {
    TModList L;
    TModule* a = Mod(L"k.dll", 0x1000, 0x1000);
    TModule* b = Mod(L"k.dll", 0x5000, 0x1000);
    TModule* c = Mod(L"k.dll", 0x9000, 0x1000, modDiscard);
    a->SymHandle = "KERNEL32_X86";
    b->SymHandle = "kernel32_x86";
    c->SymHandle = "KERNEL32_X86";
    L.Add(a);
    L.Add(b);
    L.Add(c);
    EXPECT_EQ(L.GetModuleBySymHandle("Kernel32_X86"), b);
    EXPECT_EQ(L.GetModuleBySymHandle("NTDLL_X86"), nullptr);
}

// The scan's index answers as the walk from the end does, also for names set
// through it afterwards, and counts the "_" that homonyms append.
TEST(ModListLookup, SymHandleIndexAnswersAsTheWalkDoes) {
    TModList L;
    TModule* a = Mod(L"k.dll", 0x1000, 0x1000);
    TModule* b = Mod(L"k.dll", 0x5000, 0x1000);
    TModule* gone = Mod(L"k.dll", 0x9000, 0x1000, modDiscard);
    TModule* c = Mod(L"n.dll", 0xD000, 0x1000);
    TModule* d = Mod(L"v.dll", 0x11000, 0x1000);
    a->SymHandle = "KERNEL32_X86";
    b->SymHandle = "kernel32_x86";
    gone->SymHandle = "KERNEL32_X86";
    for (TModule* m : {a, b, gone, c, d}) L.Add(m);

    struct Case {
        const char* name;
        TModule* want;
    };
    // Each case is asked twice: once through the index, then again after DropSymHandleIndex by
    // walking the list. The index is rebuilt afterwards, so both paths must give the same answer
    // at every stage.
    auto check = [&](const char* when, std::initializer_list<Case> cases) {
        SCOPED_TRACE(when);
        for (const Case& k : cases) {
            EXPECT_EQ(L.GetModuleBySymHandle(k.name), k.want) << k.name;
        }
        // The same answers from the walk, without the index.
        L.DropSymHandleIndex();
        for (const Case& k : cases) EXPECT_EQ(L.GetModuleBySymHandle(k.name), k.want) << k.name << " (walk)";
        L.IndexSymHandles();
    };
    L.IndexSymHandles();
    // c and d have no handle set, so the empty name finds the latest module with an empty handle,
    // d.
    check("built", {{"Kernel32_X86", b}, {"NTDLL_X86", nullptr}, {"", d}});
    // No module yet holds the name with a "_" appended, so the depth is 0.
    EXPECT_EQ(L.HomonymDepth("KERNEL32_X86"), 0);

    // Handles set through SetSymHandle update the index, unlike direct assignment to SymHandle.
    L.SetSymHandle(*c, "Kernel32_X86_");
    L.SetSymHandle(*d, "KERNEL32_X86__");
    // No live module still has an empty handle (the discarded one is skipped), so "" now finds
    // nothing.
    check("homonyms set", {{"KERNEL32_X86", b}, {"kernel32_x86_", c}, {"KERNEL32_X86__", d}, {"", nullptr}});
    // Counts the two appended underscores of d's handle, matched without regard to case.
    EXPECT_EQ(L.HomonymDepth("kernel32_x86"), 2);
    EXPECT_EQ(L.HomonymDepth("NTDLL_X86"), 0);

    // Renaming the latest holder hands its old name back to the one before.
    L.SetSymHandle(*b, "VERSION_X86");
    check("renamed", {{"KERNEL32_X86", a}, {"VERSION_X86", b}});

    // A change of the list drops the index.
    L.Add(Mod(L"late.dll", 0x20000, 0x1000));
    // With the index gone, HomonymDepth answers 0 even though c and d still carry the suffixed
    // names.
    EXPECT_EQ(L.HomonymDepth("KERNEL32_X86"), 0);
    // The walk finds late.dll, the newest entry with an empty handle, at index 5.
    EXPECT_EQ(L.GetModuleBySymHandle(""), L.GetItem(5));
}

TEST(ModListHelpers, FilePartAndMappedNames) {
    // The file part starts after the last backslash or after a drive colon. A bare name is
    // returned unchanged.
    EXPECT_EQ(ExtractFilePart(L"C:\\a\\b.dll"), L"b.dll");
    EXPECT_EQ(ExtractFilePart(L"C:b.dll"), L"b.dll");
    EXPECT_EQ(ExtractFilePart(L"b.dll"), L"b.dll");
    EXPECT_EQ(DeviceNameToFilePath(L""), L"");
    EXPECT_EQ(DeviceNameToFilePath(L"\\??\\C:\\windows\\x.dll"), L"C:\\windows\\x.dll");
    EXPECT_EQ(DeviceNameToFilePath(L"C:\\windows\\x.dll"), L"C:\\windows\\x.dll");
    EXPECT_EQ(DeviceNameToFilePath(L"\\Device\\NoSuchDevice\\x.dll"), L"");
    EXPECT_EQ(DeviceNameToFilePath(L"\\??\\UNC\\srv\\x.dll"), L"");
}

// ---------------------------------------------------------------------------
// Loader lists
// ---------------------------------------------------------------------------

TEST_F(ModelTest, NoAccessGivesAnEmptyListOneRedLineAndTheStatus) {
    proc.bAccess = false;
    // A stale entry is added first, so the count of 0 shows that GetModules clears the list before
    // it fails.
    proc.ModList->Add(Mod(L"old.dll", 0x1000, 0x1000));
    proc.ModList->GetModules(&proc, nullptr);
    EXPECT_EQ(proc.ModList->Count(), 0);
    EXPECT_EQ(Lines(clLogRed), std::vector<std::wstring>{L"Unable to obtain module-list for [1234]app.exe"});
    ASSERT_FALSE(sink.status.empty());
    EXPECT_EQ(sink.status.back(), L"Unable to obtain module-list for [1234]app.exe");
}

TEST_F(ModelTest, Snapshot32TakesEntriesAsGivenAndMarksOnlyTheFirstAsMain) {
    os.modules = {ModEntry(L"app.exe", L"C:\\app\\app.exe", 0x400000, 0x5000),
                  ModEntry(L"ntdll.dll", L"\\SystemRoot\\System32\\ntdll.dll", 0x77000000, 0x180000),
                  ModEntry(L"kernel32.dll", L"C:\\windows\\system32\\kernel32.dll", 0x76000000, 0x110000)};
    proc.ModList->GetModules(&proc, nullptr);
    ASSERT_EQ(proc.ModList->Count(), 3);
    // A 64-bit build must ask for the 32-bit module snapshot, and a 32-bit build for the plain
    // one.
    EXPECT_EQ(os.lastSnapFlags, sizeof(void*) == 8 ? DWORD(TH32CS_SNAPMODULE32) : DWORD(TH32CS_SNAPMODULE));
    TModule* m1 = proc.ModList->GetItem(1);
    EXPECT_EQ(m1->ModulePath, L"\\SystemRoot\\System32\\ntdll.dll");  // 32-bit paths are not decoded
    EXPECT_EQ(m1->ModuleBase, 0x77000000);
    EXPECT_EQ(m1->ModuleSize, 0x180000);
    EXPECT_EQ(m1->OwnerProcess, &proc);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(proc.ModList->GetItem(i)->isMainMod, i == 0);
        EXPECT_EQ(proc.ModList->GetItem(i)->ModState, modLinkedImage);
        EXPECT_EQ(proc.ModList->GetItem(i)->ModBackup, modLinkedImage);
    }
    EXPECT_TRUE(Lines(clLogRed).empty());
    // Every handle the scripted OS opened during the walk has been closed.
    EXPECT_EQ(os.openCount, os.closeCount);
}

TEST_F(ModelTest, Snapshot32FailuresLogTheSameRedLine) {
    // Step 0 fails when the snapshot is created, and step 1 fails at the first entry. Both must
    // empty the list and log the same quoted-name line with the error code and system message.
    for (int step = 0; step < 2; ++step) {
        sink.lines.clear();
        os.moduleSnapError = step == 0 ? ERROR_ACCESS_DENIED : 0;
        os.moduleFirstError = step == 1 ? ERROR_PARTIAL_COPY : 0;
        os.modules = {ModEntry(L"app.exe", L"C:\\app\\app.exe", 0x400000, 0x5000)};
        proc.ModList->GetModules(&proc, nullptr);
        DWORD err = step == 0 ? ERROR_ACCESS_DENIED : ERROR_PARTIAL_COPY;
        EXPECT_EQ(proc.ModList->Count(), 0);
        EXPECT_EQ(Lines(clLogRed), std::vector<std::wstring>{Format(L"Unable to obtain module-list for \"%s\" [%d: %s]",
                                                                    GA(L"app.exe", err, SysErrorMessage(err)))});
        EXPECT_EQ(os.openCount, os.closeCount);
    }
}

// Zeroes the whole record first, so the copy limits leave a terminator from memset wherever a name
// is shorter than its field. hModule mirrors the base address.
x64MODULEENTRY32W SrvMod(const wchar_t* name, const wchar_t* path, int64_t base, uint32_t size) {
    x64MODULEENTRY32W r;
    std::memset(&r, 0, sizeof(r));
    r.dwSize = sizeof(r);
    wcsncpy(r.szModule, name, 255);
    wcsncpy(r.szExePath, path, 259);
    r.modBaseAddr = base;
    r.hModule = uint64_t(base);
    r.modBaseSize = size;
    return r;
}

TEST_F(ModelTest, Server64DecodesPathsAndReachesTheProgressMaximumAtTheLastRecord) {
    proc.b64 = true;
    os.srvModules = {SrvMod(L"app.exe", L"\\??\\C:\\app\\app.exe", 0x140000000LL, 0x9000),
                     SrvMod(L"ntdll.dll", L"\\SystemRoot\\System32\\ntdll.dll", 0x7FFB00000000LL, 0x1F0000),
                     SrvMod(L"k.dll", L"", 0x7FFA00000000LL, 0x1000)};
    // Fixed fields without a terminator stay within their size.
    std::fill(std::begin(os.srvModules[2].szModule), std::end(os.srvModules[2].szModule), L'x');
    proc.ModList->GetModules(&proc, nullptr);
    ASSERT_EQ(proc.ModList->Count(), 3);
    EXPECT_EQ(proc.ModList->GetItem(0)->ModulePath, L"C:\\app\\app.exe");
    EXPECT_EQ(proc.ModList->GetItem(1)->ModulePath, DecodeModuleName(L"\\SystemRoot\\System32\\ntdll.dll"));
    EXPECT_EQ(proc.ModList->GetItem(1)->ModuleBase, 0x7FFB00000000LL);
    EXPECT_EQ(proc.ModList->GetItem(2)->ModuleName, std::wstring(256, L'x'));
    EXPECT_EQ(proc.ModList->GetItem(2)->ModulePath, L"");
    EXPECT_TRUE(proc.ModList->GetItem(0)->isMainMod);
    EXPECT_FALSE(proc.ModList->GetItem(1)->isMainMod);
    EXPECT_EQ(sink.progressMax, 3);
    // Positions: reset, one per record up to the maximum, reset.
    EXPECT_EQ(sink.positions, (std::vector<int32_t>{0, 1, 2, 3, 0}));
    // The single view used for the server records is released once the list is built.
    EXPECT_EQ(os.viewsReleased, 1);
}

// The first call runs with no scripted records and fails. The second claims 5000 records while the
// view holds only one, and only that one is read.
TEST_F(ModelTest, Server64FailureOrAShortViewIsHandled) {
    proc.b64 = true;
    // No answer at all.
    proc.ModList->GetModules(&proc, nullptr);
    EXPECT_EQ(proc.ModList->Count(), 0);
    EXPECT_EQ(Lines(clLogRed),
              std::vector<std::wstring>{L"Unable to obtain module-list for [1234]app.exe. Process alive?"});
    EXPECT_EQ(sink.status.back(), L"Unable to obtain module-list for [1234]app.exe. Process alive?");
    // A count beyond the view: only what the view holds is read.
    os.srvModules = {SrvMod(L"app.exe", L"C:\\app\\app.exe", 0x140000000LL, 0x9000)};
    os.srvCountOverride = 5000;
    proc.ModList->GetModules(&proc, nullptr);
    EXPECT_EQ(proc.ModList->Count(), 1);
}

TEST_F(ModelTest, GetModulesFromAWorkerThread) {
    os.modules = {ModEntry(L"app.exe", L"C:\\app\\app.exe", 0x400000, 0x5000)};
    struct Worker : TCoreScanThread {
        TProcess* p;
        explicit Worker(TProcess* p) : TCoreScanThread(true), p(p) {}
        void Execute() override { p->ModList->GetModules(p, this); }
    } w(&proc);
    // Pumps synchronisation every 10 ms until the worker ends. The header is expected to be logged
    // from this thread, so the worker's log calls must be carried over while this loop runs.
    w.Start();
    while (!w.Finished()) CheckSynchronize(10);
    w.WaitFor();
    EXPECT_EQ(proc.ModList->Count(), 1);
    ASSERT_FALSE(sink.lines.empty());
    EXPECT_EQ(sink.lines[0].text.substr(11), L"Getting Modules for [1234] app.exe");
    EXPECT_TRUE(sink.lines[0].bold);
    EXPECT_EQ(sink.lines[0].thread, GetCurrentThreadId());
}

// ---------------------------------------------------------------------------
// Mapping walk, 32-bit target
// ---------------------------------------------------------------------------

using R = ScriptedTargetOS::Region;
// Short names for the region states used in the tables below.
constexpr DWORD C = MEM_COMMIT, RV = MEM_RESERVE;

class Mappings32Test : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        // Only PID 1234 can be opened. The ProcessZeroAndUnopenableTargets test relies on this
        // when it uses 777.
        os.openable[1234] = {L"C:\\app\\app.exe", false};
        // Snapshot modules: the main image and two DLLs.
        proc.ModList->Add(Mod(L"app.exe", 0x400000, 0x3000));
        // The snapshot path is in upper case, while proc.Path is in lower case. The main image's
        // decoded mapping name later replaces it, and the second copy at 0x22000000 still counts
        // as main, so the path comparison ignores case.
        proc.ModList->GetItem(0)->ModulePath = L"C:\\APP\\APP.EXE";
        proc.ModList->Add(Mod(L"b.dll", 0x10000000, 0x2000));
        proc.ModList->GetItem(1)->ModulePath = L"C:\\snap\\b.dll";
        proc.ModList->Add(Mod(L"c.dll", 0x11000000, 0x1000));
        proc.ModList->GetItem(2)->ModulePath = L"C:\\snap\\c.dll";
        os.regions = {
            // A mapped file with a usable name.
            R{0x10000, 0x10000, 0x2000, C, PAGE_READONLY, MEM_MAPPED, L"\\??\\C:\\data\\a.dat"},
            // A mapped allocation of three regions without a name (1006).
            R{0x20000, 0x20000, 0x1000, C, PAGE_READONLY, MEM_MAPPED, L"", ERROR_FILE_INVALID},
            R{0x21000, 0x20000, 0x1000, C, PAGE_READWRITE, MEM_MAPPED, L"", ERROR_FILE_INVALID},
            R{0x22000, 0x20000, 0x1000, C, PAGE_READONLY, MEM_MAPPED, L"", ERROR_FILE_INVALID},
            // The main image: its mapping name replaces the snapshot path.
            R{0x400000, 0x400000, 0x1000, C, PAGE_READONLY, MEM_IMAGE, L"\\??\\C:\\app\\app.exe"},
            R{0x401000, 0x400000, 0x2000, C, PAGE_EXECUTE_READ, MEM_IMAGE, L"\\??\\C:\\app\\app.exe"},
            // b.dll: a name that does not convert keeps the snapshot path.
            R{0x10000000, 0x10000000, 0x2000, C, PAGE_READONLY, MEM_IMAGE, L"\\Device\\NoSuchDevice\\b.dll"},
            // c.dll: the query fails (logged), the path stays.
            R{0x11000000, 0x11000000, 0x1000, C, PAGE_READONLY, MEM_IMAGE, L"", ERROR_ACCESS_DENIED},
            // An unlinked image of five regions, one of them reserved.
            R{0x20000000, 0x20000000, 0x1000, C, PAGE_READONLY, MEM_IMAGE, L"\\??\\C:\\inj\\evil.dll"},
            R{0x20001000, 0x20000000, 0x3000, C, PAGE_EXECUTE_READ, MEM_IMAGE, L"\\??\\C:\\inj\\evil.dll"},
            R{0x20004000, 0x20000000, 0x1000, C, PAGE_READWRITE, MEM_IMAGE, L"\\??\\C:\\inj\\evil.dll"},
            R{0x20005000, 0x20000000, 0x2000, RV, 0, MEM_IMAGE, L"\\??\\C:\\inj\\evil.dll"},
            R{0x20007000, 0x20000000, 0x1000, C, PAGE_READONLY, MEM_IMAGE, L"\\??\\C:\\inj\\evil.dll"},
            // An image without a name.
            R{0x21000000, 0x21000000, 0x4000, C, PAGE_EXECUTE_READ, MEM_IMAGE, L"", ERROR_FILE_INVALID},
            // A second copy of the main image file, not in the loader list.
            R{0x22000000, 0x22000000, 0x3000, C, PAGE_READONLY, MEM_IMAGE, L"C:\\App\\App.exe"},
            // Private memory: executable, executable with guard, writable.
            R{0x30000000, 0x30000000, 0x1000, C, PAGE_EXECUTE_READ, MEM_PRIVATE},
            R{0x30010000, 0x30010000, 0x1000, C, PAGE_EXECUTE_READ | PAGE_GUARD, MEM_PRIVATE},
            R{0x30020000, 0x30020000, 0x1000, C, PAGE_READWRITE, MEM_PRIVATE},
            R{0x30030000, 0x30030000, 0x1000, C, PAGE_EXECUTE_READWRITE, MEM_PRIVATE},
            // The last page below 4 GB: classified once, then the walk ends.
            R{0xFFFF0000, 0xFFFF0000, 0x10000, C, PAGE_EXECUTE, MEM_PRIVATE},
        };
    }
};

TEST_F(Mappings32Test, RegionRules) {
    // The returned count covers only the new entries: a.dat (1), the nameless pieces (3), evil.dll
    // (1), the nameless image (1) and the second main image (1), giving 7. The three executable
    // private regions are added to the list but not counted.
    int32_t n = proc.ModList->GetMappings(&proc, nullptr);
    // Rule (a): a.dat, three nameless pieces, evil.dll, the nameless image,
    // the second main image.
    EXPECT_EQ(n, 7);

    auto a = ByBase(0x10000);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->ModState, modFile);
    EXPECT_EQ(a[0]->ModuleName, L"a.dat");
    EXPECT_EQ(a[0]->ModulePath, L"C:\\data\\a.dat");
    EXPECT_EQ(a[0]->ModuleSize, 0x2000);
    EXPECT_EQ(a[0]->OwnerProcess, &proc);

    // Each region of a nameless mapping becomes its own discarded 0x1000 entry, all sharing the
    // allocation base. They are not merged as image regions are.
    auto nameless = ByBase(0x20000);
    ASSERT_EQ(nameless.size(), 3u);
    for (TModule* m : nameless) {
        EXPECT_EQ(m->ModState, modDiscard);
        EXPECT_EQ(m->ModBackup, modDiscard);
        EXPECT_EQ(m->ModuleName, L"");
        EXPECT_EQ(m->ModuleSize, 0x1000);
        EXPECT_FALSE(m->isMainMod);
    }

    EXPECT_EQ(proc.ModList->GetItem(0)->ModulePath, L"C:\\app\\app.exe");
    EXPECT_EQ(proc.ModList->GetItem(0)->ModuleSize, 0x3000);  // snapshot size kept
    EXPECT_EQ(proc.ModList->GetItem(1)->ModulePath, L"C:\\snap\\b.dll");
    EXPECT_EQ(proc.ModList->GetItem(2)->ModulePath, L"C:\\snap\\c.dll");

    auto evil = ByBase(0x20000000);
    ASSERT_EQ(evil.size(), 1u);
    EXPECT_EQ(evil[0]->ModState, modUnlinkedImage);
    EXPECT_EQ(evil[0]->ModuleName, L"evil.dll");
    // The five regions add up to 0x1000 + 0x3000 + 0x1000 + 0x2000 + 0x1000 = 0x8000, the reserved
    // one included.
    EXPECT_EQ(evil[0]->ModuleSize, 0x8000);  // all five regions
    EXPECT_FALSE(evil[0]->isMainMod);

    auto unknown = ByBase(0x21000000);
    ASSERT_EQ(unknown.size(), 1u);
    // A nameless image in a 32-bit target is named "<Unknown>". The 64-bit walk leaves the name
    // empty instead.
    EXPECT_EQ(unknown[0]->ModuleName, L"<Unknown>");
    EXPECT_EQ(unknown[0]->ModulePath, L"");
    EXPECT_EQ(unknown[0]->ModState, modUnlinkedImage);
    EXPECT_FALSE(unknown[0]->isMainMod);

    auto second = ByBase(0x22000000);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0]->isMainMod);

    auto exec = ByBase(0x30000000);
    ASSERT_EQ(exec.size(), 1u);
    // The name is "$exR" followed by the base in eight upper-case hex digits.
    EXPECT_EQ(exec[0]->ModuleName, L"$exR30000000");
    EXPECT_EQ(exec[0]->ModState, modExecutable);
    EXPECT_EQ(exec[0]->ModulePath, L"");
    EXPECT_EQ(exec[0]->ModuleSize, 0x1000);
    // Guarded executable pages and writable-only pages are not recorded. Execute-read-write pages
    // are recorded.
    EXPECT_TRUE(ByBase(0x30010000).empty());
    EXPECT_TRUE(ByBase(0x30020000).empty());
    EXPECT_EQ(ByBase(0x30030000).size(), 1u);
    auto top = ByBase(0xFFFF0000);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0]->ModuleName, L"$exRFFFF0000");

    // One red line: the failed name query of c.dll.
    EXPECT_EQ(Lines(clLogRed), std::vector<std::wstring>{Format(
                                   L"Unable to obtain mapped file name for \"%s!0x%.8x\" [%d: %s]",
                                   GA(L"app.exe", 0x11000000, 5, SysErrorMessage(5)))});
    EXPECT_EQ(sink.lines[0].text.substr(11), L"Getting Mappings for [1234] app.exe");
    EXPECT_TRUE(sink.lines[0].bold);
    EXPECT_EQ(os.openCount, os.closeCount);
}

TEST_F(Mappings32Test, EmptyTargetPathMarksNothingAsMain) {
    proc.Path.clear();
    proc.ModList->GetMappings(&proc, nullptr);
    for (TModule* m : *proc.ModList) {
        // The nameless entries also have an empty path, so an empty target path must not match
        // them and mark them as main.
        if (m->ModulePath.empty()) {
            EXPECT_FALSE(m->isMainMod) << m->ModuleName;
        }
    }
}

int g_DriveTableReads = 0;
// Serves one scripted drive, Q:, for the device "\Device\Scripted7", and counts each time the
// table is read.
std::vector<TDriveEntry> CountedDrives() {
    ++g_DriveTableReads;
    return {{L'Q', L"\\Device\\Scripted7"}};
}

TEST_F(Mappings32Test, TheDriveTableIsReadOncePerWalk) {
    // Device names convert through the table; many names, one reading.
    for (R& r : os.regions)
        if (r.mappedName.rfind(L"\\??\\C:", 0) == 0) r.mappedName = L"\\Device\\Scripted7" + r.mappedName.substr(6);
    g_DriveTableReads = 0;
    SetDriveTable(&CountedDrives);
    proc.ModList->GetMappings(&proc, nullptr);
    // Uninstalls the counting table so later tests do not use it.
    SetDriveTable(nullptr);
    EXPECT_EQ(g_DriveTableReads, 1);
    auto evil = ByBase(0x20000000);
    ASSERT_EQ(evil.size(), 1u);
    EXPECT_EQ(evil[0]->ModulePath, L"Q:\\inj\\evil.dll");
}

TEST_F(Mappings32Test, ARegionOfSizeFFFFFFFFEndsTheWalkUnclassified) {
    os.regions.erase(os.regions.begin() + 15, os.regions.end());  // up to the private regions
    // The only private region left has size 0xFFFFFFFF. It ends the walk without being classified,
    // even though it is executable.
    os.regions.push_back(R{0x40000000, 0x40000000, 0xFFFFFFFF, C, PAGE_EXECUTE_READ, MEM_PRIVATE});
    proc.ModList->GetMappings(&proc, nullptr);
    EXPECT_TRUE(ByBase(0x40000000).empty());
}

TEST_F(Mappings32Test, ARegionCarryingPast4GBIsWalkedOnce) {
    // The last region now runs from 0xFFF00000 to past 4 GB. It is classified once, and the single
    // entry at 0x30000000 shows that the walk did not wrap round for a second pass.
    os.regions.back() = R{0xFFF00000, 0xFFF00000, 0x200000, C, PAGE_EXECUTE, MEM_PRIVATE};
    proc.ModList->GetMappings(&proc, nullptr);
    EXPECT_EQ(ByBase(0xFFF00000).size(), 1u);
    EXPECT_EQ(ByBase(0x30000000).size(), 1u);
}

TEST_F(Mappings32Test, ProcessZeroAndUnopenableTargets) {
    proc.PID = 0;
    // Process 0 is refused at once: nothing is added and only one line, the header, is logged.
    EXPECT_EQ(proc.ModList->GetMappings(&proc, nullptr), 0);
    EXPECT_EQ(proc.ModList->Count(), 3);
    EXPECT_EQ(sink.lines.size(), 1u);

    sink.lines.clear();
    proc.PID = 777;
    EXPECT_EQ(proc.ModList->GetMappings(&proc, nullptr), 0);
    EXPECT_EQ(proc.ModList->Count(), 3);
    // The open fails because only 1234 is scripted as openable.
    EXPECT_EQ(Lines(clLogRed), std::vector<std::wstring>{L"Error getting file mappings for [777] app.exe"});
}

// ---------------------------------------------------------------------------
// Mapping walk, 64-bit target
// ---------------------------------------------------------------------------

_x64MEMORY_BASIC_INFORMATION Rec(uint64_t base, uint64_t alloc, uint64_t size, uint32_t prot, uint32_t type,
                                 const wchar_t* name = L"") {
    // Builds a zeroed 64-bit region record. Copying at most 259 characters leaves the final
    // terminator written by memset.
    _x64MEMORY_BASIC_INFORMATION r;
    std::memset(&r, 0, sizeof(r));
    r.BaseAddress = base;
    r.AllocationBase = alloc;
    r.RegionSize = size;
    r.Protect = prot;
    r.Type_ = type;
    wcsncpy(r.MappedFileName, name, 259);
    return r;
}

TEST_F(ModelTest, Mappings64RegionRules) {
    proc.b64 = true;
    proc.ModList->Add(Mod(L"app.exe", 0x140000000LL, 0x9000));
    const uint64_t inj = 0x7FF700000000ULL;
    const wchar_t* injName = L"\\??\\C:\\inj\\inj64.dll";
    os.srvLayout = {
        Rec(0x140000000ULL, 0x140000000ULL, 0x1000, PAGE_READONLY, MEM_IMAGE, L"\\??\\C:\\app\\app.exe"),
        Rec(0x140001000ULL, 0x140000000ULL, 0x8000, PAGE_EXECUTE_READ, MEM_IMAGE, L"\\??\\C:\\app\\app.exe"),
        Rec(inj, inj, 0x1000, PAGE_READONLY, MEM_IMAGE, injName),
        Rec(inj + 0x1000, inj, 0x4000, PAGE_EXECUTE_READ, MEM_IMAGE, injName),
        Rec(inj + 0x5000, inj, 0x1000, PAGE_READWRITE, MEM_IMAGE, injName),
        Rec(inj + 0x6000, inj, 0x1000, PAGE_WRITECOPY, MEM_IMAGE, injName),
        Rec(inj + 0x7000, inj, 0x2000, PAGE_READONLY, MEM_IMAGE, injName),
        Rec(0x7FF800000000ULL, 0x7FF800000000ULL, 0x2000, PAGE_EXECUTE_READ, MEM_IMAGE),
        Rec(0x500000ULL, 0x500000ULL, 0x3000, PAGE_READONLY, MEM_MAPPED, L"\\??\\C:\\data\\m.bin"),
        Rec(0x600000ULL, 0x600000ULL, 0x1000, PAGE_READONLY, MEM_MAPPED),
        Rec(0x200000000ULL, 0x200000000ULL, 0x1000, PAGE_EXECUTE_READWRITE, MEM_PRIVATE),
        Rec(0x200010000ULL, 0x200010000ULL, 0x1000, PAGE_EXECUTE_READWRITE | PAGE_GUARD, MEM_PRIVATE),
        Rec(0x200020000ULL, 0x200020000ULL, 0x1000, PAGE_READWRITE, MEM_PRIVATE),
    };
    int32_t n = proc.ModList->GetMappings(&proc, nullptr);
    // The linked app.exe and the executable private region are not counted, leaving 4.
    EXPECT_EQ(n, 4);  // inj64.dll, the nameless image, m.bin, the nameless mapping

    auto injm = ByBase(int64_t(inj));
    ASSERT_EQ(injm.size(), 1u);
    EXPECT_EQ(injm[0]->ModState, modUnlinkedImage);
    EXPECT_EQ(injm[0]->ModuleName, L"inj64.dll");
    EXPECT_EQ(injm[0]->ModulePath, L"C:\\inj\\inj64.dll");
    // 0x1000 + 0x4000 + 0x1000 + 0x1000 + 0x2000 = 0x9000, so writable and copy-on-write image
    // regions are merged too.
    EXPECT_EQ(injm[0]->ModuleSize, 0x9000);
    auto nameless = ByBase(0x7FF800000000LL);
    ASSERT_EQ(nameless.size(), 1u);
    EXPECT_EQ(nameless[0]->ModuleName, L"");  // unnamed in a 64-bit target
    EXPECT_EQ(nameless[0]->ModState, modUnlinkedImage);
    EXPECT_EQ(ByBase(0x500000)[0]->ModState, modFile);
    EXPECT_EQ(ByBase(0x600000)[0]->ModState, modDiscard);
    EXPECT_EQ(proc.ModList->GetItem(0)->ModuleSize, 0x9000);  // linked image keeps its size
    auto exec = ByBase(0x200000000LL);
    ASSERT_EQ(exec.size(), 1u);
    // In a 64-bit target the base is written in hex without padding to a fixed width.
    EXPECT_EQ(exec[0]->ModuleName, L"$exR200000000");
    EXPECT_TRUE(ByBase(0x200010000LL).empty());
    EXPECT_TRUE(ByBase(0x200020000LL).empty());

    // One "Probing" status is set per record, with the address in 16 hex digits. The progress
    // steps reach the record count and are then reset to 0.
    EXPECT_EQ(sink.status.front(), L"Probing [0x0000000140000000]");
    EXPECT_EQ(sink.status.size(), os.srvLayout.size());
    EXPECT_EQ(sink.progressMax, int32_t(os.srvLayout.size()));
    ASSERT_GE(sink.positions.size(), 2u);
    EXPECT_EQ(sink.positions[sink.positions.size() - 2], int32_t(os.srvLayout.size()));
    EXPECT_EQ(sink.positions.back(), 0);
    EXPECT_EQ(os.viewsReleased, 1);
    EXPECT_TRUE(Lines(clLogRed).empty());
}

TEST_F(ModelTest, Mappings64TakesALayoutLongerThanTheOldSectionWhole) {
    proc.b64 = true;
    // The layout holds 5001 records. Only the last is executable, so the single resulting entry
    // shows that every record was read.
    for (uint64_t i = 0; i < 5000; ++i)
        os.srvLayout.push_back(Rec(0x10000000ULL + i * 0x10000, 0x10000000ULL + i * 0x10000, 0x1000, PAGE_READWRITE,
                                   MEM_PRIVATE));
    os.srvLayout.push_back(Rec(0x300000000ULL, 0x300000000ULL, 0x1000, PAGE_EXECUTE_READ, MEM_PRIVATE));
    proc.ModList->GetMappings(&proc, nullptr);
    ASSERT_EQ(proc.ModList->Count(), 1);
    EXPECT_EQ(proc.ModList->GetItem(0)->ModuleBase, 0x300000000LL);
}

TEST_F(ModelTest, Mappings64LayoutFailureSkipsEverythingElse) {
    proc.b64 = true;
    g_dwMajorVersion = 6;
    g_dwMinorVersion = 1;
    // The version is set to 6.1 and an api-set map is offered, yet no blue line appears: a failed
    // layout returns 0 before any later step and keeps the existing list.
    os.haveApiSetMap = true;  // would be malformed, but is never reached
    proc.ModList->Add(Mod(L"app.exe", 0x140000000LL, 0x9000));
    EXPECT_EQ(proc.ModList->GetMappings(&proc, nullptr), 0);
    EXPECT_EQ(proc.ModList->Count(), 1);
    const std::wstring text = L"Unable to obtain memory layout for [1234]app.exe. Process alive?";
    EXPECT_EQ(Lines(clLogRed), std::vector<std::wstring>{text});
    EXPECT_EQ(sink.status.back(), text);
    EXPECT_TRUE(Lines(clLogBlue).empty());
}

}  // namespace
