/*
 * Defines the globals declared in gClasses.h with their starting values: no process list or
 * target, zero counters and system facts, and boolean settings that all start true except
 * g_FindVirtual, with a patch length of 20.
 */
#include "gClasses.h"

TProcList* g_ProcList = nullptr;
TProcess* g_SelectedProc = nullptr;
std::atomic<uint32_t> g_LastRunTime{0};
bool g_OptionsLoaded = false;
std::atomic<bool> g_bLocked{false};
std::atomic<bool> g_bScanning{false};
std::wstring g_IniPath;
int32_t g_IndexMainIcon = 0;

bool g_b64Bit = false;
uint32_t g_ProcCores = 0;
uint32_t g_ProcCoresHT = 0;
// Zero until GetVersions runs; the other system facts below are likewise zero or empty before
// that.
uint32_t g_dwVersion = 0;
uint32_t g_dwMajorVersion = 0;
uint32_t g_dwMinorVersion = 0;
std::wstring g_sVersionString;

std::atomic<bool> g_ShowFiles{true};
std::atomic<bool> g_FindInjections{true};
std::atomic<bool> g_FindAllExec{true};
std::atomic<bool> g_FindVirtual{false};
std::atomic<bool> g_FindRelocHooks{true};
std::atomic<bool> g_FindPatches{true};
std::atomic<bool> g_FindTables{true};
std::atomic<bool> g_FindHWBP{true};
std::atomic<int32_t> g_iPatchLen{20};
std::atomic<bool> g_ScanWritable{true};
std::atomic<bool> g_CorDllMain{true};
