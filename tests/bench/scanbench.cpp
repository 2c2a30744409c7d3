// Scan benchmark: starts real target programs and times a full scan of each
// two ways: through the real window as a user does it (the program started,
// the target's row selected, "Scan this Process" pressed, until the status
// reads "Done. N Hooks found in M ms."), and several times through the scan
// driver as the window's scan runs it (a worker thread, this thread serving
// its marshalled calls), with where the time goes. Beside them the floor:
// one read and one mapping per module.
//
//   scanbench [--runs N] [--modules] [--no-window] [name[:mode]]...
//
// --modules lists each target's module entries first; --no-window leaves
// the window's scans out. A name is a test target (bin\target_<name>.exe).
// Without names it scans the targets of kDefaultTargets that this build
// covers. Servers are started as the window starts them (through the client,
// detached), never one that shares this program's console.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ModuleScan.h"
#include "RemoteWindow.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uPatches.h"
#include "uLog.h"
#include "uScanTiming.h"
#include "uTHookList.h"
#include "uProcessUtils.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

// Quiet: the scan's log lines are counted, red ones printed once.
class TBenchSink : public TLogSink {
public:
    int Red = 0;
    void AddLogLine(const std::wstring& text, COLORREF colour, bool) override {
        if (colour == RGB(255, 0, 0) && Red++ < 10) fprintf(stderr, "  log: %ls\n", text.c_str());
    }
    void SetStatusText(const std::wstring&) override {}
    void SetProgressPosition(int32_t) override {}
    void SetProgressMax(int32_t) override {}
    void StepProgress() override {}
    int32_t AddProcessIcon(HICON) override { return 0; }
};

// A benchmark never waits for a user: the packed-module question is
// answered "no" and printed (on a clean target it points at a fault).
int AnswerNo(const std::wstring& text, const std::wstring&, UINT) {
    printf("  question: %ls (answered no)\n", text.c_str());
    return IDNO;
}

struct TTargetSpec {
    std::wstring Name, Mode;
};

// The targets of a run without names; another target is one more row.
struct TBenchTarget {
    const wchar_t* Name;
    const wchar_t* Mode;
    bool Target64;                    // a 64-bit program (needs 64-bit Windows)
    bool In64BitBuild, In32BitBuild;  // which builds of the scanner scan it
};
const TBenchTarget kDefaultTargets[] = {
    // Many system DLLs, 64-bit: read through the server by both builds.
    {L"scantarget", L"clean", true, true, true},
    // Many system DLLs, 32-bit: read directly by the deliverable.
    {L"scantarget32", L"clean", false, false, true},
    // What a target can merely show: 2,000 modules of one name beside as
    // many distinct names, 20,000 executable regions, a flood of changed
    // export slots, and three DLLs with 64 MB relocation tables each.
    {L"homonyms", L"2000", true, true, true},
    {L"homonyms", L"2000 distinct", true, true, true},
    {L"execregions", L"20000", true, true, true},
    {L"exportflood", L"65536", true, true, true},
    {L"relocflood", L"3x64", true, true, true},
};

double TicksToMs(int64_t ticks) {
    static const double freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    return double(ticks) * 1000.0 / freq;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

uint64_t PeakPrivate(HANDLE process) {
    PROCESS_MEMORY_COUNTERS_EX pmc{};
    pmc.cb = sizeof pmc;
    if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc)) return 0;
    return pmc.PeakPagefileUsage;
}

double MB(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

bool g_ListModules = false;

// What one target's runs came to (medians; -1: not measured).
struct TFigures {
    std::wstring Target;
    double WindowWall = -1, WindowStatus = -1, Driver = -1, FloorRead = -1, FloorMap = -1;
    double WindowPeakMB = -1;  // the program's peak private bytes
};

// ---------------------------------------------------------------------------
// The window's scan, driven from outside as a user drives it
// ---------------------------------------------------------------------------

class TWindowBench {
public:
    ~TWindowBench() { Close(); }

    // Starts the program beside this one with its default settings; it starts
    // its own server.
    bool Open() {
        FIni = BinPath(L"Kestrovan64.ini");
        DeleteFileW(FIni.c_str());
        const int64_t t0 = ScanTimingNow();
        if (!TRemoteWindow::Launch(BinPath(L"Kestrovan64.exe"), FPi)) {
            printf("  the program did not start (error %lu)\n", (unsigned long)GetLastError());
            return false;
        }
        CloseHandle(FPi.hThread);
        FPi.hThread = nullptr;
        if (!FWindow.Attach(FPi.dwProcessId, 900000) || !FWindow.WaitForRows(FWindow.Processes(), 600000)) {
            printf("  the program's window did not come up\n");
            return false;
        }
        printf("  program up with its process list in %.0f ms\n", TicksToMs(ScanTimingNow() - t0));
        ReportServer();
        return true;
    }

    // One full scan of the process pid: its row selected (the module list is
    // built inside), the button pressed, the wall time until "Done.".
    bool Scan(DWORD pid, double& wallMs, long& statusMs, int& hooks) {
        // The list fills row by row: a slow start has not reached every
        // process yet.
        int row = Row(pid);
        for (const int64_t t0 = ScanTimingNow(); row < 0 && TicksToMs(ScanTimingNow() - t0) < 600000;) {
            Sleep(500);
            row = Row(pid);
        }
        if (row < 0) {
            printf("  the target is not in the program's process list\n");
            return false;
        }
        // Another row first, so that selecting the target's lists its
        // modules again, as choosing it does.
        const int other = Row(GetCurrentProcessId());
        if (other >= 0) FWindow.Select(FWindow.Processes(), other, 600000);
        if (!FWindow.Select(FWindow.Processes(), row, 600000)) return false;
        HWND scan = FWindow.Child(L"&Scan this Process");
        if (!scan || FWindow.Status().rfind(L"Found ", 0) != 0) {
            printf("  no module list to scan: %ls\n", FWindow.Status().c_str());
            return false;
        }
        const int64_t t0 = ScanTimingNow();
        FWindow.Click(scan);
        const std::wstring done = L"Done. ";
        std::wstring status;
        for (;;) {
            status = FWindow.Status();
            if (status.compare(0, done.size(), done) == 0) break;
            if (HWND box = FWindow.FindTopLevel(L"#32770", L"")) {
                std::wstring text;
                for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) text += FWindow.Text(c) + L" ";
                printf("  box during the scan: %ls (answered no)\n", text.c_str());
                PostMessageW(box, WM_COMMAND, IDNO, 0);
            }
            if (TicksToMs(ScanTimingNow() - t0) > 1800000) {
                printf("  no \"Done.\" after 30 minutes: %ls\n", status.c_str());
                return false;
            }
            Sleep(10);
        }
        wallMs = TicksToMs(ScanTimingNow() - t0);
        hooks = -1;
        statusMs = -1;
        if (swscanf(status.c_str(), L"Done. %d Hooks found in %ld ms.", &hooks, &statusMs) != 2) {
            printf("  unexpected status: %ls\n", status.c_str());
            return false;
        }
        return true;
    }

    // The program's peak private bytes so far.
    double PeakMB() const { return FPi.hProcess ? MB(PeakPrivate(FPi.hProcess)) : -1; }

    void Close() {
        if (!FPi.hProcess) return;
        PostMessageW(FWindow.Form(), WM_CLOSE, 0, 0);
        if (WaitForSingleObject(FPi.hProcess, 120000) != WAIT_OBJECT_0) TerminateProcess(FPi.hProcess, 1);
        CloseHandle(FPi.hProcess);
        FPi.hProcess = nullptr;
        DeleteFileW(FIni.c_str());
    }

private:
    int Row(DWORD pid) const { return FWindow.FindRow(FWindow.Processes(), 0, L"[" + std::to_wstring(pid) + L"]"); }

    // The server the program started, and whether a console was made for
    // it: its lines must go nowhere, at no cost.
    void ReportServer() {
        if (!g_b64Bit) return;
        const DWORD server = RunningServerPid();
        if (!server) {
            printf("  no server running\n");
            return;
        }
        const std::vector<DWORD> hosts = ConsoleHostsOf(server);
        printf("  the program's server: pid %lu, console hosts: %s\n", (unsigned long)server,
               hosts.empty() ? "none" : std::to_string(hosts.size()).c_str());
    }

    TRemoteWindow FWindow;
    PROCESS_INFORMATION FPi{};
    std::wstring FIni;
};

void WindowScans(const std::vector<std::unique_ptr<TTargetProcess>>& targets, const std::vector<TTargetSpec>& specs,
                 int runs, std::vector<TFigures>& figures) {
    printf("== the window (%d-bit program), %d scans per target\n", int(sizeof(void*) * 8), runs);
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!targets[i]) continue;
        printf("  target_%ls.exe %ls\n", specs[i].Name.c_str(), specs[i].Mode.c_str());
        // A program of its own per target: its peak private bytes are this
        // target's.
        TWindowBench w;
        if (!w.Open()) return;
        std::vector<double> wall, status;
        for (int run = 0; run < runs; ++run) {
            double ms = 0;
            long shown = 0;
            int hooks = 0;
            if (!w.Scan(targets[i]->Pid(), ms, shown, hooks)) break;
            printf("    scan %d: %8.0f ms until \"Done.\", the status says %ld ms, %d hooks\n", run + 1, ms, shown,
                   hooks);
            fflush(stdout);
            wall.push_back(ms);
            status.push_back(double(shown));
        }
        figures[i].WindowPeakMB = w.PeakMB();
        printf("    program's peak private bytes: %.1f MB\n", figures[i].WindowPeakMB);
        w.Close();
        // The next program starts its own server, not beside this one's.
        if (g_b64Bit) KillRunningServer();
        if (wall.empty()) continue;
        figures[i].WindowWall = Median(wall);
        figures[i].WindowStatus = Median(status);
        printf("    window scan: median %.0f ms (status %.0f ms, min %.0f, max %.0f)\n", figures[i].WindowWall,
               figures[i].WindowStatus, *std::min_element(wall.begin(), wall.end()),
               *std::max_element(wall.begin(), wall.end()));
    }
}

// ---------------------------------------------------------------------------
// The scan driver, timed inside
// ---------------------------------------------------------------------------

// GetHooks on a worker, as the window's scan runs it; this thread serves the
// worker's marshalled calls and wakes the moment the worker ends.
void Scan(TProcess& p) {
    struct TWorker : TCoreScanThread {
        using TCoreScanThread::TCoreScanThread;
        void Execute() override { aProc->GetHooks(true, true, true, this); }
    } w(true);
    w.aProc = &p;
    w.Start();
    HANDLE h[2] = {w.Handle(), SyncEvent()};
    while (WaitForMultipleObjects(2, h, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) CheckSynchronize();
    w.WaitFor();
}

// A 64-bit target's memory from this 32-bit program, when the system offers
// the 64-bit read (the floor of the deliverable's reads through the server).
typedef LONG(NTAPI* TNtWow64Read64)(HANDLE, ULONGLONG, PVOID, ULONGLONG, PULONGLONG);

bool ReadImage(HANDLE h, const TModule& m, void* buf, SIZE_T size) {
    if (sizeof(void*) == 8 || uint64_t(m.ModuleBase) + size <= 0x100000000ull) {
        SIZE_T got = 0;
        return ReadProcessMemory(h, reinterpret_cast<LPCVOID>(uintptr_t(m.ModuleBase)), buf, size, &got) != 0;
    }
    static const auto read64 = reinterpret_cast<TNtWow64Read64>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtWow64ReadVirtualMemory64")));
    ULONGLONG got = 0;
    return read64 && read64(h, ULONGLONG(m.ModuleBase), buf, size, &got) == 0;
}

// The system's own cost of what a scan must do at least once per image
// module: one read of its image and one mapping of its file; and, for a
// 64-bit target, the same reads through the server alone. Redirection is off
// as during a scan.
void Floor(TProcess& p, TFigures& fig, int runs) {
    std::vector<TModule*> images;
    for (TModule* m : *p.ModList)
        if ((m->ModState == modLinkedImage || m->ModState == modUnlinkedImage) &&
            GetFileAttributesW(m->ModulePath.c_str()) != INVALID_FILE_ATTRIBUTES)
            images.push_back(m);
    ChangeFSRedirection(true);
    // Medians of as many passes as scans were timed: one pass of each varies
    // as much as the scan does.
    std::vector<double> reads, maps;
    bool readable = true;
    for (int run = 0; run < runs && readable; ++run) {
        HANDLE h = OpenProcess(PROCESS_VM_READ, FALSE, p.PID);
        if (!h) break;
        const int64_t t0 = ScanTimingNow();
        int failed = 0;
        for (TModule* m : images) {
            const SIZE_T size = SIZE_T(uint32_t(m->ModuleSize));
            void* buf = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
            failed += !ReadImage(h, *m, buf, size);
            VirtualFree(buf, 0, MEM_RELEASE);
        }
        reads.push_back(TicksToMs(ScanTimingNow() - t0));
        readable = !(failed == int(images.size()) && failed);
        CloseHandle(h);
    }
    if (!readable) {
        printf("  floor: one ReadProcessMemory per module: not available to this program\n");
    } else if (!reads.empty()) {
        fig.FloorRead = Median(reads);
        printf("  floor: one ReadProcessMemory per module %8.1f ms (median of %d)\n", fig.FloorRead,
               int(reads.size()));
    }
    if (p.b64) {
        const int64_t t0 = ScanTimingNow();
        for (TModule* m : images) {
            void* buf = nullptr;
            QueryMemoryRead(p.PID, m->ModuleBase, uint32_t(m->ModuleSize), buf, nullptr);
            if (buf) VirtualFree(buf, 0, MEM_RELEASE);
        }
        printf("  alone: one server read per module       %8.1f ms\n", TicksToMs(ScanTimingNow() - t0));
    }
    for (int run = 0; run < runs; ++run) {
        const int64_t t0 = ScanTimingNow();
        for (TModule* m : images) {
            HANDLE file = nullptr;
            if (void* view = MapLocal(m->ModulePath, file, nullptr)) UnmapLocal(view);
            if (file && file != INVALID_HANDLE_VALUE) CloseHandle(file);
        }
        maps.push_back(TicksToMs(ScanTimingNow() - t0));
    }
    fig.FloorMap = Median(maps);
    printf("  floor: one mapping per module file      %8.1f ms (%d modules, median of %d)\n", fig.FloorMap,
           int(images.size()), runs);
    ChangeFSRedirection(false);
}

bool DriverScans(const TTargetSpec& spec, const TTargetProcess& target, int runs, TFigures& fig) {
    printf("== target_%ls.exe %ls: the scan driver\n", spec.Name.c_str(), spec.Mode.c_str());
    if (!g_ProcList->GetProcesses()) {
        printf("  the process list cannot be built\n");
        return false;
    }
    TProcess* p = g_ProcList->GetProcessByPID(target.Pid());
    if (!p) {
        printf("  the target is not in the process list\n");
        return false;
    }

    const DWORD listStart = GetTickCount();
    ScanModules(*p);
    const DWORD listMs = GetTickCount() - listStart;
    if (g_ListModules)
        for (TModule* m : *p->ModList)
            printf("  %-28ls state %d base 0x%llX size 0x%llX %ls\n", m->ModuleName.c_str(), int(m->ModState),
                   (unsigned long long)m->ModuleBase, (unsigned long long)m->ModuleSize, m->ModulePath.c_str());

    TScanTimes times;
    std::vector<double> wall, phase[spPhaseCount];
    int64_t bytesRead = 0, prepared = 0;
    int findings = 0;
    // One scan first: the file cache and the server's first replies are not
    // what a user waits for on the next target.
    for (int run = -1; run < runs; ++run) {
        times.Reset();
        g_ScanTimes = &times;
        const int64_t start = ScanTimingNow();
        Scan(*p);
        const int64_t end = ScanTimingNow();
        g_ScanTimes = nullptr;
        if (run < 0) continue;
        wall.push_back(TicksToMs(end - start));
        for (int i = 0; i < spPhaseCount; ++i) phase[i].push_back(TicksToMs(times.Ticks[i]));
        bytesRead = times.BytesRead;
        prepared = times.ModulesPrepared;
        findings = p->HookList->Count();
    }

    // Without timing points in the scan code, the model still says what was
    // scanned.
    int64_t images = 0, imageBytes = 0;
    for (TModule* m : *p->ModList)
        if (m->ValidPE) {
            ++images;
            // The copy's length, or (once the scan released it) the
            // module's size, which the scan set to its image size.
            imageBytes += int64_t(m->MemSize ? m->MemSize : uint64_t(uint32_t(m->ModuleSize)));
        }
    if (prepared == 0) {
        prepared = images;
        bytesRead = imageBytes;
    }

    const double med = Median(wall);
    fig.Driver = med;
    printf("  target: %s, %d entries listed (in %lu ms), scanner %d-bit%s\n", p->b64 ? "64-bit" : "32-bit",
           int(p->ModList->Count()), (unsigned long)listMs, int(sizeof(void*) * 8),
           p->b64 ? ", read through the server" : ", read directly");
    printf("  modules scanned: %lld, bytes read: %.1f MB, findings: %d\n", (long long)prepared, MB(uint64_t(bytesRead)),
           findings);
    printf("  full scan: median %.0f ms (min %.0f, max %.0f, %d runs), %.2f ms per module\n", med,
           *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()), runs,
           prepared ? med / double(prepared) : 0.0);
    static const char* const names[spPhaseCount] = {"read memory", "map files", "register symbols",
                                                   "compare tables", "compare code", "naming", "preparation"};
    double sum = 0;
    for (int i = 0; i < spPhaseCount; ++i) sum += Median(phase[i]);
    if (sum == 0) {
        printf("  split: no timing points in the scan code\n");
    } else {
        printf("  split (medians, ms summed over threads; tables and code run side by side, naming is part of them; "
               "preparation is the wall time of reading, mapping and registering%s):\n",
               p->b64 ? ", whose reads run on threads of their own" : "");
        for (int i = 0; i < spPhaseCount; ++i)
            printf("    %-17s %8.1f  (%lld calls)\n", names[i], Median(phase[i]),
                   (long long)times.Calls[i].load());
        const double prep = Median(phase[spPrepare]);
        printf("    %-17s %8.1f  (wall time outside preparation, tables and code)\n", "rest",
               std::max(0.0, med - prep - std::max(Median(phase[spTables]), Median(phase[spCode]))));
    }
    printf("  peak private bytes: scanner %.1f MB", MB(PeakPrivate(GetCurrentProcess())));
    if (p->b64) {
        if (HANDLE s = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ConnectedServerPID())) {
            printf(", server %.1f MB", MB(PeakPrivate(s)));
            CloseHandle(s);
        }
    }
    printf("\n");
    Floor(*p, fig, runs);
    fflush(stdout);
    g_ProcList->Clear();
    return true;
}

void Summary(const std::vector<TFigures>& figures) {
    printf("== summary, %d-bit build (medians, ms; floor = one read + one mapping per module; peak MB: the "
           "window program's peak private bytes)\n",
           int(sizeof(void*) * 8));
    printf("  %-26s %9s %9s %9s %9s %9s %7s %9s\n", "target", "window", "status", "driver", "floor", "read+map",
           "window/floor", "peak MB");
    auto cell = [](double v) { return v < 0 ? std::string("-") : std::to_string(long(v + 0.5)); };
    for (const TFigures& f : figures) {
        const double floor = f.FloorRead >= 0 && f.FloorMap >= 0 ? f.FloorRead + f.FloorMap : -1;
        char ratio[32] = "-";
        if (floor > 0 && f.WindowWall >= 0) snprintf(ratio, sizeof ratio, "%.2f", f.WindowWall / floor);
        printf("  %-26ls %9s %9s %9s %9s %9s %7s %9s\n", f.Target.c_str(), cell(f.WindowWall).c_str(),
               cell(f.WindowStatus).c_str(), cell(f.Driver).c_str(), cell(floor).c_str(),
               (cell(f.FloorRead) + "+" + cell(f.FloorMap)).c_str(), ratio, cell(f.WindowPeakMB).c_str());
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int runs = 5;
    bool window = true;
    std::vector<TTargetSpec> specs;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--modules") {
            g_ListModules = true;
            continue;
        }
        if (a == L"--no-window") {
            window = false;
            continue;
        }
        if (a == L"--runs" && i + 1 < argc) {
            runs = std::max(1, _wtoi(argv[++i]));
            continue;
        }
        size_t colon = a.find(L':');
        specs.push_back(colon == std::wstring::npos ? TTargetSpec{a, L""}
                                                    : TTargetSpec{a.substr(0, colon), a.substr(colon + 1)});
    }
    TBenchSink sink;
    SetLogSink(&sink);
    SetPackedQuestion(&AnswerNo);
    if (!GetVersions()) return 2;
    if (specs.empty())
        for (const TBenchTarget& t : kDefaultTargets)
            if ((sizeof(void*) == 8 ? t.In64BitBuild : t.In32BitBuild) && (!t.Target64 || g_b64Bit))
                specs.push_back({t.Name, t.Mode});

    // Every target runs through the whole benchmark: the window lists them
    // when it starts.
    bool ok = true;
    std::vector<std::unique_ptr<TTargetProcess>> targets;
    std::vector<TFigures> figures(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        figures[i].Target = L"target_" + specs[i].Name + L" " + specs[i].Mode;
        auto t = std::make_unique<TTargetProcess>();
        if (!t->Start(specs[i].Name, specs[i].Mode, 600000)) {
            printf("== target_%ls.exe: did not start:\n%s\n", specs[i].Name.c_str(), t->Output().c_str());
            ok = false;
            t.reset();
        }
        targets.push_back(std::move(t));
    }
    // No server may be running: the window starts its own, as for a user.
    if (g_b64Bit) KillRunningServer();
    if (window) WindowScans(targets, specs, runs, figures);

    // Started as the window starts it; the process list takes thread ids
    // from it.
    if (g_b64Bit && !StartServer()) {
        printf("the server cannot be started\n");
        return 2;
    }
    for (size_t i = 0; i < specs.size(); ++i)
        if (targets[i]) ok = DriverScans(specs[i], *targets[i], runs, figures[i]) && ok;
    if (g_b64Bit) StopServer();
    for (auto& t : targets)
        if (t) t->Stop();
    Summary(figures);
    SetLogSink(nullptr);
    return ok ? 0 : 1;
}
