// The settings file: value parsing, the text-level reader and writer, and the
// whole file as the window writes and reads it.
#include <gtest/gtest.h>

#include <windows.h>

#include "TestUtil.h"
#include "uIniFile.h"
#include "mPelmor.h"
#include "uSettings.h"

namespace {

std::wstring TempIni(const wchar_t* tag) { return UniqueTempPath(std::wstring(L"settings_") + tag, L".ini"); }

}  // namespace

TEST(IniInteger, ParsesDecimalAndHexForms) {
    struct Case {
        const wchar_t* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {L"20", true, 20},        {L"-5", true, -5},          {L"+7", true, 7},
        {L"$14", true, 20},       {L"0x14", true, 20},        {L"0X1f", true, 31},
        {L"$FFFFFFFF", true, -1}, {L"  42  ", true, 42},      {L"2147483647", true, 2147483647},
        {L"-2147483648", true, INT32_MIN},
        {L"", false, 0},          {L"abc", false, 0},         {L"$", false, 0},
        {L"0x", false, 0},        {L"12a", false, 0},         {L"2147483648", false, 0},
        {L"$100000000", false, 0}, {L"1 2", false, 0},        {L"-", false, 0},
    };
    for (const Case& c : cases) {
        int32_t v = 12345;
        EXPECT_EQ(ParseIniInteger(c.text, v), c.ok) << c.text;
        if (c.ok) { EXPECT_EQ(v, c.value) << c.text; }
    }
}

TEST(IniText, GetValueFindsKeysOfTheirSectionOnly) {
    const std::wstring text =
        L"; comment=1\r\n[pos]\r\nLeft=10\r\n Top = 20 \r\n[ModuleOptions]\nbShowFileMappings =0\n"
        L"bFindInjections=\"1\"\r[Other]\rLeft=99\r\n";
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* expected;  // nullptr: missing
    } cases[] = {
        {L"pos", L"Left", L"10"},
        {L"POS", L"left", L"10"},
        {L"pos", L"Top", L"20"},
        {L"ModuleOptions", L"bShowFileMappings ", L"0"},
        {L"ModuleOptions", L"bShowFileMappings", L"0"},
        {L"ModuleOptions", L"bFindInjections", L"1"},
        {L"Other", L"Left", L"99"},
        {L"pos", L"Width", nullptr},
        {L"Missing", L"Left", nullptr},
        {L"pos", L"; comment", nullptr},
    };
    for (const Case& c : cases) {
        auto v = IniGetValue(text, c.section, c.key);
        if (c.expected) {
            ASSERT_TRUE(v.has_value()) << c.section << L"/" << c.key;
            EXPECT_EQ(*v, c.expected) << c.section << L"/" << c.key;
        } else {
            EXPECT_FALSE(v.has_value()) << c.section << L"/" << c.key;
        }
    }
}

TEST(IniText, SetValueReplacesAppendsAndCreates) {
    struct Case {
        const wchar_t* before;
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* value;
        const wchar_t* after;
    } cases[] = {
        {L"", L"pos", L"Left", L"5", L"[pos]\r\nLeft=5\r\n"},
        {L"[pos]\r\nLeft=5\r\n", L"pos", L"Top", L"6", L"[pos]\r\nLeft=5\r\nTop=6\r\n"},
        {L"[pos]\r\nLeft=5\r\n", L"pos", L"left", L"7", L"[pos]\r\nleft=7\r\n"},
        {L"[pos]\r\nLeft=5\r\n", L"Hook", L"a", L"1", L"[pos]\r\nLeft=5\r\n\r\n[Hook]\r\na=1\r\n"},
        // Appended after the last line of its section, before the blank one.
        {L"[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n", L"a", L"z", L"3", L"[a]\r\nx=1\r\nz=3\r\n\r\n[b]\r\ny=2\r\n"},
        // The key is written exactly as given, its trailing blank kept.
        {L"[M]\nbShowFileMappings=0\n", L"M", L"bShowFileMappings ", L"1", L"[M]\r\nbShowFileMappings =1\r\n"},
    };
    for (const Case& c : cases) { EXPECT_EQ(IniSetValue(c.before, c.section, c.key, c.value), c.after) << c.before; }
}

TEST(IniFile, ReadsDefaultsForMissingEmptyAndBadValues) {
    std::wstring path = TempIni(L"read");
    WriteFileBytes(path, "[HookOptions]\r\niPatchlen=$14\r\nA=0x14\r\nB=\r\nC=abc\r\nD=2\r\nE=0\r\n");
    TIniFile ini(path);
    struct Case {
        const wchar_t* key;
        int32_t def;
        int32_t expected;
    } ints[] = {{L"iPatchlen", 7, 20}, {L"A", 7, 20}, {L"B", 7, 7}, {L"C", 9, 9}, {L"Missing", 11, 11}};
    for (const Case& c : ints) { EXPECT_EQ(ini.ReadInteger(L"HookOptions", c.key, c.def), c.expected) << c.key; }
    EXPECT_TRUE(ini.ReadBool(L"HookOptions", L"D", false));
    EXPECT_FALSE(ini.ReadBool(L"HookOptions", L"E", true));
    EXPECT_TRUE(ini.ReadBool(L"HookOptions", L"B", true));
    EXPECT_FALSE(ini.ReadBool(L"HookOptions", L"C", false));
    DeleteFileW(path.c_str());
    EXPECT_EQ(ini.ReadInteger(L"HookOptions", L"iPatchlen", 5), 5);  // no file at all
}

TEST(IniFile, FirstWriteCreatesEveryKeyInOrder) {
    std::wstring path = TempIni(L"first");
    DeleteFileW(path.c_str());
    TIniFile ini(path);
    TSettings s;
    s.Left = 10;
    s.Top = -20;
    s.Width = 922;
    s.Height = 530;
    DWORD err = 1;
    ASSERT_TRUE(WriteSettings(ini, s, err));
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(ReadFileBytes(path),
              "[pos]\r\nLeft=10\r\nTop=-20\r\nWidth=922\r\nHeight=530\r\n\r\n"
              "[ModuleOptions]\r\nbShowFileMappings =1\r\nbFindInjections=1\r\nbFindAllExec=1\r\nbFindVirtual=0\r\n\r\n"
              "[HookOptions]\r\nbFindPatches=1\r\nbFindRelocs=1\r\nbFindTableHooks=1\r\nbFindHWBP=1\r\niPatchlen=20\r\n\r\n"
              "[GlobalOptions]\r\nbCorDllMain=1\r\nbScanWritable=1\r\n");
    DeleteFileW(path.c_str());
}

TEST(IniFile, RoundTripKeepsValuesAndNormalisesBooleans) {
    std::wstring path = TempIni(L"round");
    // Hand-edited: a Boolean 2, a short patch length, hex and a key without
    // its trailing blank.
    WriteFileBytes(path,
               "[pos]\nLeft=$10\nWidth=800\n[ModuleOptions]\nbShowFileMappings=0\nbFindVirtual=2\n"
               "[HookOptions]\niPatchlen=3\nbFindHWBP=0\n[GlobalOptions]\nbScanWritable=x\n");
    TIniFile ini(path);
    TSettings s;
    s.Left = 1;
    s.Top = 2;
    s.Width = 3;
    s.Height = 4;
    ReadPosition(ini, s);
    ReadOptions(ini, s);
    EXPECT_EQ(s.Left, 16);
    EXPECT_EQ(s.Top, 2);
    EXPECT_EQ(s.Width, 800);
    EXPECT_EQ(s.Height, 4);
    EXPECT_FALSE(s.ShowFiles);
    EXPECT_TRUE(s.FindVirtual);
    EXPECT_EQ(s.PatchLen, 3);
    EXPECT_FALSE(s.FindHWBP);
    EXPECT_TRUE(s.ScanWritable);  // "x" is no number: the default stays
    DWORD err;
    ASSERT_TRUE(WriteSettings(ini, s, err));
    std::string text = ReadFileBytes(path);
    EXPECT_NE(text.find("bFindVirtual=1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("bShowFileMappings =0\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("bShowFileMappings=0"), std::string::npos) << text;
    EXPECT_NE(text.find("iPatchlen=3\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Left=16\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("bScanWritable=1\r\n"), std::string::npos) << text;
    DeleteFileW(path.c_str());
}

TEST(IniFile, WriteFailureIsReportedWithTheSystemError) {
    std::wstring path = TempDir() + L"kv_no_such_folder_" + std::to_wstring(GetCurrentProcessId()) +
                        L"\\Kestrovan64.ini";
    TIniFile ini(path);
    TSettings s;
    DWORD err = 0;
    EXPECT_FALSE(WriteSettings(ini, s, err));
    EXPECT_EQ(err, DWORD(ERROR_PATH_NOT_FOUND));
}

TEST(IniFile, KeepsAUtf16File) {
    std::wstring path = TempIni(L"utf16");
    std::wstring body = L"[pos]\r\nLeft=4\r\n";
    std::string bytes = "\xFF\xFE";
    bytes.append(reinterpret_cast<const char*>(body.data()), body.size() * 2);
    WriteFileBytes(path, bytes);
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadInteger(L"pos", L"Left", 0), 4);
    ASSERT_TRUE(ini.WriteInteger(L"pos", L"Top", 5));
    std::string after = ReadFileBytes(path);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(ini.ReadInteger(L"pos", L"Top", 0), 5);
    DeleteFileW(path.c_str());
}

TEST(ProgramFiles, SettingsPathAndFileVersion) {
    struct Case {
        const wchar_t* path;
        const wchar_t* ini;
    } cases[] = {
        {L"C:\\tools\\Kestrovan64.exe", L"C:\\tools\\Kestrovan64.ini"},
        {L"C:\\my.tools\\Kestrovan64", L"C:\\my.tools\\Kestrovan64.ini"},
        {L"C:\\a\\b.c.exe", L"C:\\a\\b.c.ini"},
    };
    for (const Case& c : cases) { EXPECT_EQ(ChangeFileExt(c.path, L".ini"), c.ini); }
    EXPECT_EQ(ChangeFileExt(ProgramPath(), L".exe"), ProgramPath());
    EXPECT_EQ(GetFileVersion(BinPath(L"Kestrovan64.exe")), L"0.1.0.5");
    EXPECT_EQ(GetFileVersion(BinPath(L"no_such_file.dll")), L"");
    // A blank name is the running program, which has no version block.
    EXPECT_EQ(GetFileVersion(L"  "), L"");
}
