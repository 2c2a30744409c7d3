// The settings that the settings file carries: the window's place and size
// and the options of the three option pages.
#pragma once

#include "uIniFile.h"

#include <cstdint>

struct TSettings {
    int32_t Left = 0, Top = 0, Width = 0, Height = 0;
    bool ShowFiles = true;
    bool FindInjections = true;
    bool FindAllExec = true;
    bool FindVirtual = false;
    bool FindRelocHooks = true;
    bool FindPatches = true;
    bool FindTables = true;
    bool FindHWBP = true;
    int32_t PatchLen = 20;
    bool CorDllMain = true;
    bool ScanWritable = true;
};

// Reads every key in the start-up order; each key's default is the value
// that s holds when it is read.
void ReadPosition(const TIniFile& ini, TSettings& s);
void ReadOptions(const TIniFile& ini, TSettings& s);

// Writes every key in the close order. Stops at the first key that cannot be
// written and returns False with the system's error code.
bool WriteSettings(TIniFile& ini, const TSettings& s, DWORD& error);

// The option globals of the shared globals unit.
void OptionsFromGlobals(TSettings& s);
void OptionsToGlobals(const TSettings& s);
