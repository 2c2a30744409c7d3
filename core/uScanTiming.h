// Optional timing points of a hook scan, for the benchmark. The scan code
// marks where its time goes; nothing is measured unless a benchmark has
// installed a record, so an ordinary scan pays one atomic load per point.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

enum TScanPhase : int {
    spReadMemory,    // memory copies of the target's modules (direct or through the server)
    spMapFiles,      // module files mapped as images
    spRegisterSyms,  // registrations with the symbol engine
    spTables,        // the export and import passes
    spCode,          // the code-patch and relocation pass
    spNaming,        // symbol texts of addresses (inside the two passes)
    spPrepare,       // the driver's whole preparation of the modules (wall time)
    spPhaseCount
};

// Sums over every thread of a scan, in performance-counter ticks.
struct TScanTimes {
    std::atomic<int64_t> Ticks[spPhaseCount]{};
    std::atomic<int64_t> Calls[spPhaseCount]{};
    std::atomic<int64_t> BytesRead{0};
    std::atomic<int64_t> ModulesPrepared{0};

    void Reset() {
        for (int i = 0; i < spPhaseCount; ++i) {
            Ticks[i] = 0;
            Calls[i] = 0;
        }
        BytesRead = 0;
        ModulesPrepared = 0;
    }
};

// The installed record, or nullptr (the default): set by a benchmark before
// a scan and cleared after it.
inline std::atomic<TScanTimes*> g_ScanTimes{nullptr};

inline int64_t ScanTimingNow() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// Times one step from its construction to its end of scope:
//     { TScanTimer t(spMapFiles); view = MapLocal(...); }
class TScanTimer {
public:
    explicit TScanTimer(TScanPhase phase) : FTimes(g_ScanTimes.load(std::memory_order_relaxed)), FPhase(phase) {
        if (FTimes) FStart = ScanTimingNow();
    }
    ~TScanTimer() {
        if (!FTimes) return;
        FTimes->Ticks[FPhase].fetch_add(ScanTimingNow() - FStart, std::memory_order_relaxed);
        FTimes->Calls[FPhase].fetch_add(1, std::memory_order_relaxed);
    }
    TScanTimer(const TScanTimer&) = delete;
    TScanTimer& operator=(const TScanTimer&) = delete;

private:
    TScanTimes* FTimes;
    TScanPhase FPhase;
    int64_t FStart = 0;
};

// Counts a module whose memory copy was made, and its length.
inline void ScanTimingRead(uint64_t bytes) {
    if (TScanTimes* t = g_ScanTimes.load(std::memory_order_relaxed)) {
        t->BytesRead.fetch_add(int64_t(bytes), std::memory_order_relaxed);
        t->ModulesPrepared.fetch_add(1, std::memory_order_relaxed);
    }
}
