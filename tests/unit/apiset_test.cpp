// The Windows 7 api-set map: the parser on synthetic maps, the walk's
// entries, and the map of the running system.
#include <gtest/gtest.h>

#include "RecordingSink.h"
#include "ScriptedTargetOS.h"
#include "gClasses.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

// Builds a version-2 map: root entries, then value lists, then texts.
struct MapBuilder {
    // One api-set name with its hosts. The parser tests check only one Host per entry, and it is
    // the first host listed.
    struct Entry {
        std::wstring name;
        std::vector<std::wstring> hosts;
    };
    // Offsets into b, not pointers, are kept throughout, because Text resizes b and may reallocate
    // it.
    std::vector<uint8_t> b;

    // Little-endian 32-bit store; off plus 4 must already lie within b.
    void Put32(size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }
    // Appends the UTF-16 units without a terminator and returns where they start. Callers record
    // lengths in bytes, as size times 2.
    uint32_t Text(const std::wstring& s) {
        uint32_t off = uint32_t(b.size());
        b.resize(b.size() + s.size() * 2);
        std::memcpy(&b[off], s.data(), s.size() * 2);
        return off;
    }
    // Layout: an 8-byte header (version, count), then one 12-byte root per entry (name offset,
    // name byte length, value offset). After the roots come, per entry, the name text, a value
    // list (4-byte count plus 16-byte records) and the host texts. For kEntries the roots end at
    // 56; the first name is 23 characters, so it fills 56 to 102, and its value list starts at
    // 102.
    std::vector<uint8_t> Build(const std::vector<Entry>& entries, uint32_t version = 2) {
        b.assign(8 + entries.size() * 12, 0);
        Put32(0, version);
        Put32(4, uint32_t(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            uint32_t nameOff = Text(e.name);
            uint32_t valOff = uint32_t(b.size());
            // The whole value list is reserved before any host text is appended, so the records
            // stay contiguous and the texts follow them.
            b.resize(b.size() + 4 + e.hosts.size() * 16);
            Put32(valOff, uint32_t(e.hosts.size()));
            for (size_t h = 0; h < e.hosts.size(); ++h) {
                uint32_t hostOff = Text(e.hosts[h]);
                size_t rec = valOff + 4 + h * 16;
                Put32(rec + 0, nameOff);  // the unused "real name" fields
                Put32(rec + 4, uint32_t(e.name.size() * 2));
                Put32(rec + 8, hostOff);
                Put32(rec + 12, uint32_t(e.hosts[h].size() * 2));
            }
            // Each root is filled last because nameOff and valOff are only known once its texts
            // and list are placed.
            size_t root = 8 + i * 12;
            Put32(root + 0, nameOff);
            Put32(root + 4, uint32_t(e.name.size() * 2));
            Put32(root + 8, valOff);
        }
        return b;
    }
};

// The four entries cover two hosts, an upper-case host, no host, and a host that the walk fixture
// has not loaded.
const std::vector<MapBuilder::Entry> kEntries = {
    {L"ms-win-core-file-l1-1-0", {L"kernel32.dll", L"kernelbase.dll"}},
    {L"ms-win-security-base-l1-1-0", {L"ADVAPI32.DLL"}},
    {L"ms-win-core-empty-l1-1-0", {}},
    {L"ms-win-core-missing-l1-1-0", {L"nothere.dll"}},
};

TEST(ApiSetParser, ReadsNamesAndFirstHosts) {
    MapBuilder mb;
    auto map = mb.Build(kEntries);
    std::vector<TApiSetName> out;
    uint32_t ver = 0;
    ASSERT_EQ(ParseApiSetMap(map.data(), map.size(), ver, out), TApiSetResult::Ok);
    EXPECT_EQ(ver, 2u);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].Name, L"ms-win-core-file-l1-1-0");
    EXPECT_EQ(out[0].Host, L"kernel32.dll");
    EXPECT_EQ(out[1].Host, L"ADVAPI32.DLL");
    EXPECT_EQ(out[2].Host, L"");
    EXPECT_EQ(out[3].Host, L"nothere.dll");
}

// An empty map is just the 8-byte header with a count of zero, and it parses to no names.
TEST(ApiSetParser, CountZeroAndTextsEndingAtANul) {
    MapBuilder mb;
    auto map = mb.Build({});
    std::vector<TApiSetName> out;
    uint32_t ver = 0;
    EXPECT_EQ(ParseApiSetMap(map.data(), map.size(), ver, out), TApiSetResult::Ok);
    EXPECT_TRUE(out.empty());

    // The name is 10 bytes long but stops at its embedded NUL, giving "ab"; the host likewise
    // gives "h.dll".
    map = mb.Build({{std::wstring(L"ab\0cd", 5), {std::wstring(L"h.dll\0x", 7)}}});
    ASSERT_EQ(ParseApiSetMap(map.data(), map.size(), ver, out), TApiSetResult::Ok);
    EXPECT_EQ(out[0].Name, L"ab");
    EXPECT_EQ(out[0].Host, L"h.dll");
}

// The offsets are fields of the first root and the header: 0 version, 4 count, 8 name offset, 12
// name length, 16 value-list offset. A value offset of size minus 2 leaves only 2 bytes, less than
// the list's 4-byte count.
TEST(ApiSetParser, RefusesOtherVersionsAndBadOffsets) {
    MapBuilder mb;
    const auto good = mb.Build(kEntries);
    struct Case {
        const char* what;
        size_t off;  // where to write
        uint32_t value;
        TApiSetResult expect;
    } cases[] = {
        {"version 6", 0, 6, TApiSetResult::UnknownVersion},
        {"version 0", 0, 0, TApiSetResult::UnknownVersion},
        {"count past the map", 4, 0x10000000, TApiSetResult::Malformed},
        {"name offset past the end", 8, uint32_t(good.size()), TApiSetResult::Malformed},
        {"name length past the end", 12, 0xFFFFFFF0, TApiSetResult::Malformed},
        {"value list past the end", 16, uint32_t(good.size() - 2), TApiSetResult::Malformed},
    };
    for (const Case& c : cases) {
        // Each case starts from an untouched copy, so only one field is bad at a time.
        auto map = good;
        std::memcpy(&map[c.off], &c.value, 4);
        std::vector<TApiSetName> out;
        uint32_t ver = 0;
        EXPECT_EQ(ParseApiSetMap(map.data(), map.size(), ver, out), c.expect) << c.what;
        // A refused map must leave out empty rather than holding the entries read before the bad
        // one.
        EXPECT_TRUE(out.empty()) << c.what;
    }
    // A host name whose offset plus length wraps 32 bits.
    auto map = good;
    // Reads the first entry's value offset from the root at 16. The first record's host offset is
    // at valOff+4+8 and its length at valOff+4+12. 0xFFFFFFF0 plus 0x20 is 0x1_0000_0010, which in
    // 32 bits wraps to 0x10 and would look in range.
    uint32_t valOff;
    std::memcpy(&valOff, &map[16], 4);
    uint32_t off = 0xFFFFFFF0, len = 0x20;
    std::memcpy(&map[valOff + 4 + 8], &off, 4);
    std::memcpy(&map[valOff + 4 + 12], &len, 4);
    std::vector<TApiSetName> out;
    uint32_t ver = 0;
    EXPECT_EQ(ParseApiSetMap(map.data(), map.size(), ver, out), TApiSetResult::Malformed);
    // A value count whose records do not fit.
    map = good;
    // 0x20000000 records of 16 bytes is 0x2_0000_0000, which truncates to 0 in 32 bits, so a size
    // check done in 32 bits would pass.
    uint32_t many = 0x20000000;
    std::memcpy(&map[valOff], &many, 4);
    EXPECT_EQ(ParseApiSetMap(map.data(), map.size(), ver, out), TApiSetResult::Malformed);
    // Cut maps and no map.
    EXPECT_EQ(ParseApiSetMap(good.data(), 7, ver, out), TApiSetResult::Malformed);
    EXPECT_EQ(ParseApiSetMap(good.data(), good.size() - 1, ver, out), TApiSetResult::Malformed);
    // A missing map is reported as NoMap, apart from Malformed.
    EXPECT_EQ(ParseApiSetMap(nullptr, 0, ver, out), TApiSetResult::NoMap);
}

// The running system's own map (Wine carries a version-6 one).
TEST(ApiSetParser, TheSystemMapIsReadOrSkippedCleanly) {
    size_t size = 0;
    const void* map = TargetOS().ApiSetMap(&size);
    if (!map) GTEST_SKIP() << "no api-set map";
    EXPECT_GE(size, 8u);
    std::vector<TApiSetName> out;
    uint32_t ver = 0;
    TApiSetResult r = ParseApiSetMap(map, size, ver, out);
    // Wine says Windows 7 but carries the newer layout.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
        EXPECT_EQ(ver, 6u);
    }
    // Only version 2 is parsed; any other version must come back UnknownVersion with nothing in
    // out.
    if (ver == 2) {
        EXPECT_EQ(r, TApiSetResult::Ok);
        EXPECT_FALSE(out.empty());
    } else {
        EXPECT_EQ(r, TApiSetResult::UnknownVersion);
        EXPECT_TRUE(out.empty());
    }
}

// ---------------------------------------------------------------------------
// The walk's entries
// ---------------------------------------------------------------------------

class ApiSetWalkTest : public SinkTest {
protected:
    // The version globals are set to 6.1 so the Windows 7 walk runs, and TearDown restores the
    // saved values. Process 1234 gets two loaded modules whose bases and sizes the api-set entries
    // later copy when their host matches.
    void SetUp() override {
        SinkTest::SetUp();
        major = g_dwMajorVersion;
        minor = g_dwMinorVersion;
        g_dwMajorVersion = 6;
        g_dwMinorVersion = 1;
        proc.PID = 1234;
        proc.Name = L"app.exe";
        os.openable[1234] = {L"C:\\app\\app.exe", false};
        TModule* k = new TModule;
        k->ModuleName = L"KERNEL32.dll";
        k->ModuleBase = 0x76000000;
        k->ModuleSize = 0x110000;
        proc.ModList->Add(k);
        TModule* a = new TModule;
        a->ModuleName = L"advapi32.dll";
        a->ModuleBase = 0x75000000;
        a->ModuleSize = 0x90000;
        proc.ModList->Add(a);
    }
    void TearDown() override {
        g_dwMajorVersion = major;
        g_dwMinorVersion = minor;
        SinkTest::TearDown();
    }
    // Non-bold lines of one colour, reduced to their body text; the bold heading is left out.
    std::vector<std::wstring> Bodies(COLORREF colour) {
        std::vector<std::wstring> r;
        for (auto& l : sink.lines)
            if (l.colour == colour && !l.bold) r.push_back(Body(l.text));
        return r;
    }

    ScriptedTargetOS os;
    // Declared after os, so it is constructed after os and destroyed before it.
    ScopedTargetOS scoped{&os};
    TProcess proc;
    uint32_t major = 0, minor = 0;
};

// The four entries are appended after the two real modules, in map order, at indexes 2 to 5. Each
// name gains an "api-" prefix and ".dll". An entry copies the base and size of the loaded module
// that matches its host. An entry with no host, or with a host not loaded, is marked modDiscard
// with zero base and size.
TEST_F(ApiSetWalkTest, EntriesBindToTheirHosts) {
    MapBuilder mb;
    os.apiSetMap = mb.Build(kEntries);
    os.haveApiSetMap = true;
    EXPECT_EQ(proc.ModList->GetMappings(&proc, nullptr), 0);  // api-set entries do not count
    ASSERT_EQ(proc.ModList->Count(), 6);
    EXPECT_EQ(Bodies(clLogBlue),
              std::vector<std::wstring>{L"Windows7 :: Getting ApiMapSet - [4 api-ms-win* libraries found]"});

    TModule* file = proc.ModList->GetItem(2);
    EXPECT_EQ(file->ModuleName, L"api-ms-win-core-file-l1-1-0.dll");
    EXPECT_EQ(file->VirtualName, L"kernel32.dll");
    EXPECT_EQ(file->ModulePath, L"<Virtual> :: kernel32.dll");
    EXPECT_EQ(file->ModuleBase, 0x76000000);
    EXPECT_EQ(file->ModuleSize, 0x110000);
    EXPECT_EQ(file->ModState, modVirtual);
    EXPECT_EQ(file->ModBackup, modVirtual);
    EXPECT_EQ(file->OwnerProcess, nullptr);
    EXPECT_FALSE(file->isMainMod);

    // The host match ignores case.
    EXPECT_EQ(proc.ModList->GetItem(3)->ModuleBase, 0x75000000);  // ADVAPI32.DLL matches advapi32.dll

    TModule* empty = proc.ModList->GetItem(4);
    EXPECT_EQ(empty->VirtualName, L"");
    EXPECT_EQ(empty->ModulePath, L"<Virtual> :: ");
    EXPECT_EQ(empty->ModState, modDiscard);

    TModule* missing = proc.ModList->GetItem(5);
    EXPECT_EQ(missing->ModulePath, L"<Virtual> :: nothere.dll");
    EXPECT_EQ(missing->ModState, modDiscard);
    EXPECT_EQ(missing->ModuleBase, 0);
    EXPECT_EQ(missing->ModuleSize, 0);
}

// Even with no entries the count line is logged, with 0, and no modules are added.
TEST_F(ApiSetWalkTest, AnEmptyMapGivesTheLineWithZero) {
    MapBuilder mb;
    os.apiSetMap = mb.Build({});
    os.haveApiSetMap = true;
    proc.ModList->GetMappings(&proc, nullptr);
    EXPECT_EQ(proc.ModList->Count(), 2);
    EXPECT_EQ(Bodies(clLogBlue),
              std::vector<std::wstring>{L"Windows7 :: Getting ApiMapSet - [0 api-ms-win* libraries found]"});
}

// The three ways a map is refused: version 6 (blue), a count of 0xFFFF in an 8-byte map (red), and
// no map at all (red). Each gives exactly one line after the heading.
TEST_F(ApiSetWalkTest, UnknownOrBrokenMapsAreSkippedWithOneLine) {
    MapBuilder mb;
    struct Case {
        std::vector<uint8_t> map;
        bool have;
        COLORREF colour;
        std::wstring line;
    } cases[] = {
        {mb.Build(kEntries, 6), true, clLogBlue, L"Windows7 :: ApiSetMap version 6 is not supported, skipped"},
        {std::vector<uint8_t>{2, 0, 0, 0, 0xFF, 0xFF, 0, 0}, true, clLogRed,
         L"Windows7 :: ApiSetMap is malformed, skipped"},
        {{}, false, clLogRed, L"Windows7 :: ApiSetMap not found, skipped"},
    };
    for (const Case& c : cases) {
        // The sink keeps earlier cases' lines, so it is cleared each time. The count staying at 2
        // over repeated calls shows that a refused walk adds nothing.
        sink.lines.clear();
        os.apiSetMap = c.map;
        os.haveApiSetMap = c.have;
        proc.ModList->GetMappings(&proc, nullptr);
        EXPECT_EQ(proc.ModList->Count(), 2) << c.line;
        EXPECT_EQ(Bodies(c.colour), std::vector<std::wstring>{c.line});
        EXPECT_EQ(sink.lines.size(), 2u) << c.line;  // the bold heading and this line
    }
}

TEST_F(ApiSetWalkTest, OnlyWindows7Walks) {
    MapBuilder mb;
    os.apiSetMap = mb.Build(kEntries);
    os.haveApiSetMap = true;
    // Version 6.2 is not Windows 7, so the walk does not run at all and only one line is logged.
    g_dwMinorVersion = 2;
    proc.ModList->GetMappings(&proc, nullptr);
    EXPECT_EQ(proc.ModList->Count(), 2);
    EXPECT_EQ(sink.lines.size(), 1u);
}

// The real map of this system through the walk: on Wine a version-6 map,
// skipped with one line.
TEST_F(ApiSetWalkTest, TheSystemMapThroughTheWalk) {
    size_t size = 0;
    const void* map = TTargetOS().ApiSetMap(&size);
    if (!map) GTEST_SKIP() << "no api-set map";
    // The real map is copied into the scripted OS, and its version is read from the first 4 bytes,
    // as the parser reads it.
    os.apiSetMap.assign(static_cast<const uint8_t*>(map), static_cast<const uint8_t*>(map) + size);
    os.haveApiSetMap = true;
    uint32_t ver = 0;
    std::memcpy(&ver, map, 4);
    proc.ModList->GetMappings(&proc, nullptr);
    ASSERT_EQ(sink.lines.size(), 2u);
    if (ver != 2) {
        EXPECT_EQ(Body(sink.lines[1].text),
                  Format(L"Windows7 :: ApiSetMap version %d is not supported, skipped", GA(ver)));
        EXPECT_EQ(proc.ModList->Count(), 2);
    }
}

}  // namespace
