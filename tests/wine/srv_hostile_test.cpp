// Live 64-bit targets that lie about themselves through their own loader
// list and headers (target_hostile), scanned through the real server: the
// planted hook is found all the same, the lie is a red line, and the memory
// copies stay as small as the real images.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "ChildProcess.h"
#include "LiveTargetTest.h"
#include "HookScan.h"
#include "ModuleScan.h"
#include "PlantedHooks.h"
#include "SrvTestSupport.h"
#include "TestUtil.h"
#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uScanDriver.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uTProcList.h"

namespace {

// The log, and a hand on the status texts while the scan runs.
class TStatusCapture : public TLogCapture {
public:
    std::function<void(const std::wstring&)> onStatus;
    void SetStatusText(const std::wstring& s) override {
        if (onStatus) onStatus(s);
    }
};

// The live source, keeping count of the memory copies it holds at once.
struct TPeakSource : TScanImageSource {
    bool ReadsAhead() const override { return true; }
    std::mutex lock;
    std::map<void*, uint64_t> held;
    uint64_t now = 0, peak = 0;
    int reads = 0;
    void* ReadMemory(TProcess& p, TModule& m, uint32_t size, TCoreScanThread* t) override {
        void* b = TScanImageSource::ReadMemory(p, m, size, t);
        std::lock_guard<std::mutex> g(lock);
        if (b) {
            held[b] = size;
            now += size;
            peak = std::max(peak, now);
            ++reads;
        }
        return b;
    }
    void FreeMemory(void* b) override {
        {
            std::lock_guard<std::mutex> g(lock);
            now -= held[b];
            held.erase(b);
        }
        TScanImageSource::FreeMemory(b);
    }
};

class Hostile : public TLiveTargetTest<TStatusCapture> {
protected:
    void SetUp() override {
        g_iPatchLen = 20;
        TLiveTargetTest::SetUp();
    }
    void TearDown() override {
        log.onStatus = nullptr;
        TLiveTargetTest::TearDown();
    }

    void Start(const std::wstring& mode) {
        ASSERT_NO_FATAL_FAILURE(List(L"hostile", mode));
        log.Clear();
    }

    void Scan(TScanImageSource& src) {
        struct Worker : TCoreScanThread {
            TProcess* p;
            TScanImageSource* s;
            Worker(TProcess* p, TScanImageSource* s) : TCoreScanThread(true), p(p), s(s) {}
            void Execute() override { RunHookScan(*p, true, true, true, this, *s); }
        } w(proc, &src);
        w.Start();
        while (!w.Finished()) CheckSynchronize(10);
        w.WaitFor();
    }

    std::vector<std::wstring> Red() {
        std::vector<std::wstring> r;
        for (const auto& l : log.Lines())
            if (l.colour == clLogRed) r.push_back(l.text);
        return r;
    }
    size_t RedWith(const std::wstring& part) {
        size_t n = 0;
        for (const auto& l : Red()) n += l.find(part) != std::wstring::npos;
        return n;
    }
    std::wstring Dump() { return planted::Findings(*proc) + log.Dump(); }
};

// Each lie: the one hook planted before it is the scan's only finding, and
// the lie gives exactly its red lines.
TEST_F(Hostile, PlantedHookIsFoundWhateverTheLoaderListAndHeadersSay) {
    struct Case {
        std::wstring mode;
        std::wstring redPart;      // what each red line holds
        size_t redLines;
    } cases[] = {
        {L"magic", L"in memory say PE32, its file kernel32.dll is PE32+", 1},
        {L"bigsize", L"", 0},
        {L"fakes", L" repeats the base ", 400},
        {L"rename", L"", 2},
        {L"path", L"its mapped file is ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode.begin(), c.mode.end()));
        ASSERT_NO_FATAL_FAILURE(Start(c.mode));
        // The images looked at in one walk of the whole space, and one by one.
        for (const int32_t regions : {0, -1}) {
            SCOPED_TRACE(regions ? "image by image" : "one walk");
            proc->ModList->LayoutRegions = regions;
            log.Clear();
            TPeakSource src;
            Scan(src);
            const auto hook = planted::HostileHook(*proc, target);
            ASSERT_EQ(hook.size(), 1u) << Dump();
            EXPECT_EQ(proc->HookList->Count(), 1) << Dump();
            const auto red = Red();
            EXPECT_EQ(red.size(), c.redLines) << Dump();
            if (!c.redPart.empty()) {
                EXPECT_EQ(RedWith(c.redPart), c.redLines) << Dump();
            }
            EXPECT_EQ(log.Count(L"Error allocating"), 0u);

            // Each image copied once, no longer than its file's image: the
            // copies held at once never exceed the real images together.
            uint64_t images = 0;
            int prepared = 0;
            for (TModule* m : *proc->ModList)
                if ((m->ModState == modLinkedImage || m->ModState == modUnlinkedImage) && m->ValidPE) {
                    images += uint64_t(m->ModuleSize);
                    ++prepared;
                }
            EXPECT_EQ(src.reads, prepared);
            EXPECT_LE(src.peak, images);
            EXPECT_EQ(src.now, 0u);
            printf("[ %ls ] %d copies, peak %llu bytes of %llu in all images\n", c.mode.c_str(), src.reads,
                   (unsigned long long)src.peak, (unsigned long long)images);

            const TModule* k32 = proc->ModList->GetModuleByBaseAddress(int64_t(target.U64("k32")));
            ASSERT_NE(k32, nullptr);
            EXPECT_EQ(k32->SymHandle, "KERNEL32_X64");
            if (c.mode == L"rename") {
                EXPECT_EQ(RedWith(L"The loader names the module at "), 1u) << Dump();
                EXPECT_EQ(RedWith(L"claims the name of the module at "), 1u) << Dump();
                EXPECT_NE(hook[0]->sredInfo.find(L"pf_hook"), std::wstring::npos) << Dump();
            }
            if (c.mode == L"fakes") {
                // The fakes name no place: addresses go to the real module.
                EXPECT_EQ(proc->ModList->GetModuleByPointer(int64_t(target.U64("exe")) + 0x10),
                          proc->ModList->GetItem(0));
                EXPECT_EQ(proc->ModList->GetModuleByPointer(int64_t(target.U64("k32"))), k32);
            }
        }
        g_ProcList->Clear();
        target.Stop();
    }
}

TEST_F(Hostile, ModuleUnloadedAfterListingIsOneRedLineAndNoFinding) {
    ASSERT_NO_FATAL_FAILURE(Start(L"unload"));
    const int64_t fix = int64_t(target.U64("patchfix"));
    ASSERT_NE(proc->ModList->GetModuleByBaseAddress(fix), nullptr);
    ASSERT_TRUE(target.Tell("unload", "unloaded=")) << target.Output();
    for (const int32_t regions : {0, -1}) {
        SCOPED_TRACE(regions ? "image by image" : "one walk");
        proc->ModList->LayoutRegions = regions;
        log.Clear();
        ScanHooks(*proc);
        const auto red = Red();
        ASSERT_EQ(red.size(), 1u) << Dump();
        EXPECT_NE(red[0].find(L"patchfix64.dll is no longer loaded: no image starts at 0x"), std::wstring::npos)
            << red[0];
        EXPECT_EQ(proc->HookList->Count(), 0) << Dump();
    }
}

TEST_F(Hostile, TargetEndingMidScanIsOneLineAndTheScanStops) {
    ASSERT_NO_FATAL_FAILURE(Start(L"bigsize"));
    ASSERT_GE(proc->ModList->Count(), 4);
    const std::wstring third = L"Mapping/Reading " + proc->ModList->GetItem(3)->ModuleName;
    HANDLE h = target.Process();
    log.onStatus = [&](const std::wstring& s) {
        if (s != third) return;
        TerminateProcess(h, 9);
        WaitForSingleObject(h, 10000);
    };
    // Every module's status text, so the target ends at the third.
    const DWORD gap = SetUpdateGap(0);
    ScanHooks(*proc);
    SetUpdateGap(gap);
    const auto red = Red();
    ASSERT_EQ(red.size(), 1u) << Dump();
    EXPECT_EQ(red[0], L"[" + std::to_wstring(proc->PID) + L"] target_hostile.exe :: The process has ended, scan stopped");
    EXPECT_EQ(proc->HookList->Count(), 0) << Dump();
}

}  // namespace
