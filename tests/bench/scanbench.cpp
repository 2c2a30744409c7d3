// Scan benchmark: starts real target programs, scans each several times
// through the scan driver as the window's scan does (a worker thread, this
// thread serving its marshalled calls) and prints where the time goes.
//
//   scanbench [--runs N] [--modules] [name[:mode]]...
//
// --modules lists each target's module entries first.
// A name is a test target (bin\target_<name>.exe). Without names it scans
// the many-DLLs target of its own width and, in the 32-bit build on 64-bit
// Windows, the 64-bit one through the server as well.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ModuleScan.h"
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

const wchar_t* const kManyDllsMode = L"clean";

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

// The system's own cost of what a scan must do at least once per image
// module: one read of its image (when this program can read the target
// directly) and one mapping of its file; and, for a 64-bit target, the same
// reads through the server alone. Redirection is off as during a scan.
void Floor(TProcess& p) {
    std::vector<TModule*> images;
    for (TModule* m : *p.ModList)
        if ((m->ModState == modLinkedImage || m->ModState == modUnlinkedImage) &&
            GetFileAttributesW(m->ModulePath.c_str()) != INVALID_FILE_ATTRIBUTES)
            images.push_back(m);
    ChangeFSRedirection(true);
    const bool direct = !p.b64 || sizeof(void*) == 8;
    if (direct) {
        if (HANDLE h = OpenProcess(PROCESS_VM_READ, FALSE, p.PID)) {
            const int64_t t0 = ScanTimingNow();
            for (TModule* m : images) {
                const SIZE_T size = SIZE_T(uint32_t(m->ModuleSize));
                void* buf = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
                SIZE_T got = 0;
                ReadProcessMemory(h, reinterpret_cast<LPCVOID>(uintptr_t(m->ModuleBase)), buf, size, &got);
                VirtualFree(buf, 0, MEM_RELEASE);
            }
            printf("  floor: one ReadProcessMemory per module %8.1f ms\n", TicksToMs(ScanTimingNow() - t0));
            CloseHandle(h);
        }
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
    const int64_t t0 = ScanTimingNow();
    for (TModule* m : images) {
        HANDLE file = nullptr;
        if (void* view = MapLocal(m->ModulePath, file, nullptr)) UnmapLocal(view);
        if (file && file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    printf("  floor: one mapping per module file      %8.1f ms (%d modules)\n", TicksToMs(ScanTimingNow() - t0),
           int(images.size()));
    ChangeFSRedirection(false);
}

double MB(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

bool g_ListModules = false;

bool BenchTarget(const TTargetSpec& spec, int runs) {
    const std::wstring exeName = L"target_" + spec.Name + L".exe";
    printf("== %ls %ls\n", exeName.c_str(), spec.Mode.c_str());
    TTargetProcess target;
    if (!target.Start(spec.Name, spec.Mode, 600000)) {
        printf("  the target did not start:\n%s\n", target.Output().c_str());
        return false;
    }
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
    printf("  target: %s, %d entries listed (in %lu ms), scanner %d-bit%s\n", p->b64 ? "64-bit" : "32-bit",
           int(p->ModList->Count()), (unsigned long)listMs, int(sizeof(void*) * 8),
           p->b64 ? ", read through the server" : ", read directly");
    printf("  modules scanned: %lld, bytes read: %.1f MB, findings: %d\n", (long long)prepared, MB(uint64_t(bytesRead)),
           findings);
    printf("  full scan: median %.0f ms (min %.0f, max %.0f, %d runs), %.2f ms per module\n", med,
           *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()), runs,
           prepared ? med / double(prepared) : 0.0);
    static const char* const names[spPhaseCount] = {"read memory", "map files", "register symbols",
                                                   "compare tables", "compare code", "naming"};
    double sum = 0;
    for (int i = 0; i < spPhaseCount; ++i) sum += Median(phase[i]);
    if (sum == 0) {
        printf("  split: no timing points in the scan code\n");
    } else {
        printf("  split (medians, ms summed over threads; tables and code run side by side, naming is part of them):\n");
        for (int i = 0; i < spPhaseCount; ++i)
            printf("    %-17s %8.1f  (%lld calls)\n", names[i], Median(phase[i]),
                   (long long)times.Calls[i].load());
        const double prep = Median(phase[spReadMemory]) + Median(phase[spMapFiles]) + Median(phase[spRegisterSyms]);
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
    Floor(*p);
    fflush(stdout);
    target.Stop();
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int runs = 5;
    std::vector<TTargetSpec> specs;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--modules") {
            g_ListModules = true;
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
    // As the window does at start: the process list takes thread ids from it.
    if (g_b64Bit && !StartServer()) {
        printf("the server cannot be started\n");
        return 2;
    }
    if (specs.empty()) {
        if (sizeof(void*) == 4) {
            specs.push_back({L"scantarget32", kManyDllsMode});
            if (g_b64Bit) specs.push_back({L"scantarget", kManyDllsMode});
        } else {
            specs.push_back({L"scantarget", kManyDllsMode});
        }
    }
    bool ok = true;
    for (const TTargetSpec& s : specs) ok = BenchTarget(s, runs) && ok;
    if (g_b64Bit) StopServer();
    SetLogSink(nullptr);
    return ok ? 0 : 1;
}
