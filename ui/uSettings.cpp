/*
 * Moves the scan options and window position between the settings file, a TSettings record and the
 * program's globals. The readers pass each field's current value as its default, so a missing or
 * unreadable key keeps whatever the caller put there first. WriteSettings turns every field into
 * text the way WriteBool and WriteInteger would and hands them all to a single WriteValues call,
 * so the file is read and rewritten once. OptionsFromGlobals and OptionsToGlobals copy the option
 * fields only, never the position.
 */
#include "uSettings.h"

#include "gClasses.h"

namespace {
const wchar_t* const kPos = L"pos";
const wchar_t* const kModule = L"ModuleOptions";
const wchar_t* const kHook = L"HookOptions";
const wchar_t* const kGlobal = L"GlobalOptions";
// Spelled with its trailing blank, as the file has always had it.
const wchar_t* const kShowFiles = L"bShowFileMappings ";
}  // namespace

// Each field is its own default, so the record must hold sensible values before this call.
void ReadPosition(const TIniFile& ini, TSettings& s) {
    s.Left = ini.ReadInteger(kPos, L"Left", s.Left);
    s.Top = ini.ReadInteger(kPos, L"Top", s.Top);
    s.Width = ini.ReadInteger(kPos, L"Width", s.Width);
    s.Height = ini.ReadInteger(kPos, L"Height", s.Height);
}

void ReadOptions(const TIniFile& ini, TSettings& s) {
    s.ShowFiles = ini.ReadBool(kModule, kShowFiles, s.ShowFiles);
    s.FindInjections = ini.ReadBool(kModule, L"bFindInjections", s.FindInjections);
    s.FindAllExec = ini.ReadBool(kModule, L"bFindAllExec", s.FindAllExec);
    s.FindVirtual = ini.ReadBool(kModule, L"bFindVirtual", s.FindVirtual);
    s.FindRelocHooks = ini.ReadBool(kHook, L"bFindRelocs", s.FindRelocHooks);
    s.FindPatches = ini.ReadBool(kHook, L"bFindPatches", s.FindPatches);
    s.FindTables = ini.ReadBool(kHook, L"bFindTableHooks", s.FindTables);
    s.FindHWBP = ini.ReadBool(kHook, L"bFindHWBP", s.FindHWBP);
    s.PatchLen = ini.ReadInteger(kHook, L"iPatchlen", s.PatchLen);
    s.CorDllMain = ini.ReadBool(kGlobal, L"bCorDllMain", s.CorDllMain);
    s.ScanWritable = ini.ReadBool(kGlobal, L"bScanWritable", s.ScanWritable);
}

bool WriteSettings(TIniFile& ini, const TSettings& s, DWORD& error) {
    struct TKey {
        const wchar_t* section;
        const wchar_t* key;
        bool isBool;
        int32_t value;
    };
    // The table's order decides where keys are appended in new sections; it need not match the
    // order the readers use, since lookups go by name.
    const TKey keys[] = {
        {kPos, L"Left", false, s.Left},
        {kPos, L"Top", false, s.Top},
        {kPos, L"Width", false, s.Width},
        {kPos, L"Height", false, s.Height},
        {kModule, kShowFiles, true, s.ShowFiles},
        {kModule, L"bFindInjections", true, s.FindInjections},
        {kModule, L"bFindAllExec", true, s.FindAllExec},
        {kModule, L"bFindVirtual", true, s.FindVirtual},
        {kHook, L"bFindPatches", true, s.FindPatches},
        {kHook, L"bFindRelocs", true, s.FindRelocHooks},
        {kHook, L"bFindTableHooks", true, s.FindTables},
        {kHook, L"bFindHWBP", true, s.FindHWBP},
        {kHook, L"iPatchlen", false, s.PatchLen},
        {kGlobal, L"bCorDllMain", true, s.CorDllMain},
        {kGlobal, L"bScanWritable", true, s.ScanWritable},
    };
    // As WriteBool and WriteInteger write them, in one go.
    std::vector<TIniValue> values;
    for (const TKey& k : keys) {
        // Booleans become "1" or "0"; bool fields reach value as 0 or 1.
        std::wstring text = k.isBool ? std::wstring(k.value != 0 ? L"1" : L"0") : std::to_wstring(k.value);
        values.push_back({k.section, k.key, std::move(text)});
    }
    // Zeroed first so that success reports no error.
    error = 0;
    if (ini.WriteValues(values)) return true;
    // The code from whichever of Load or Save failed.
    error = ini.LastError();
    return false;
}

// Position fields are left untouched.
void OptionsFromGlobals(TSettings& s) {
    s.ShowFiles = g_ShowFiles;
    s.FindInjections = g_FindInjections;
    s.FindAllExec = g_FindAllExec;
    s.FindVirtual = g_FindVirtual;
    s.FindRelocHooks = g_FindRelocHooks;
    s.FindPatches = g_FindPatches;
    s.FindTables = g_FindTables;
    s.FindHWBP = g_FindHWBP;
    s.PatchLen = g_iPatchLen;
    s.CorDllMain = g_CorDllMain;
    s.ScanWritable = g_ScanWritable;
}

void OptionsToGlobals(const TSettings& s) {
    g_ShowFiles = s.ShowFiles;
    g_FindInjections = s.FindInjections;
    g_FindAllExec = s.FindAllExec;
    g_FindVirtual = s.FindVirtual;
    g_FindRelocHooks = s.FindRelocHooks;
    g_FindPatches = s.FindPatches;
    g_FindTables = s.FindTables;
    g_FindHWBP = s.FindHWBP;
    g_iPatchLen = s.PatchLen;
    g_CorDllMain = s.CorDllMain;
    g_ScanWritable = s.ScanWritable;
}
