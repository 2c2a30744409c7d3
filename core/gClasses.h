// Process-wide globals: the process list, the user's settings, the system
// facts gathered at start-up and a little run state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class TProcList;
class TProcess;

// Run state.
extern TProcList* g_ProcList;      // made at program start by the process-list unit
extern TProcess* g_SelectedProc;   // current target, owned by g_ProcList
extern std::atomic<uint32_t> g_LastRunTime;  // ms of the last scan, written by the scan worker
extern bool g_OptionsLoaded;       // settings are in the controls (window thread)
extern std::atomic<bool> g_bLocked;
extern std::atomic<bool> g_bScanning;
extern std::wstring g_IniPath;
extern int32_t g_IndexMainIcon;

// System facts: written once during start-up, read afterwards.
extern bool g_b64Bit;
extern uint32_t g_ProcCores;
extern uint32_t g_ProcCoresHT;
extern uint32_t g_dwVersion;
extern uint32_t g_dwMajorVersion;
extern uint32_t g_dwMinorVersion;
extern std::wstring g_sVersionString;

// Settings: written by the window thread, read by workers while they run.
extern std::atomic<bool> g_ShowFiles;
extern std::atomic<bool> g_FindInjections;
extern std::atomic<bool> g_FindAllExec;
extern std::atomic<bool> g_FindVirtual;
extern std::atomic<bool> g_FindRelocHooks;
extern std::atomic<bool> g_FindPatches;
extern std::atomic<bool> g_FindTables;
extern std::atomic<bool> g_FindHWBP;
extern std::atomic<int32_t> g_iPatchLen;
extern std::atomic<bool> g_ScanWritable;
extern std::atomic<bool> g_CorDllMain;
