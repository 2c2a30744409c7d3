// Scan images from buffers: each module's file image and memory copy are
// placed in this process between pages that cannot be read, so a read past
// either buffer faults at once. Runs the scan pipeline without a live target
// (tests, benchmarks).
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "Classes.h"
#include "uScanDriver.h"
#include "uTModList.h"
#include "uTProcList.h"

// Blocks followed by reserved pages and preceded by a reserved allocation.
class TGuardedBlocks {
public:
    ~TGuardedBlocks() {
        for (auto& b : FBlocks) Release(b.second);
    }
    // size bytes. asView: the block is an allocation of its own that starts
    // at its first byte (as a mapped view does); otherwise its last byte is
    // the last byte of its committed pages.
    uint8_t* Alloc(size_t size, bool asView) {
        const size_t pages = RoundUp(size ? size : 1, kPage);
        const size_t body = RoundUp(pages + kPage, kGranule);
        for (int attempt = 0; attempt < 64; ++attempt) {
            auto* a = static_cast<uint8_t*>(VirtualAlloc(nullptr, kGranule + body, MEM_RESERVE, PAGE_NOACCESS));
            if (!a) return nullptr;
            VirtualFree(a, 0, MEM_RELEASE);
            TBlock b;
            b.pre = VirtualAlloc(a, kGranule, MEM_RESERVE, PAGE_NOACCESS);
            b.body = b.pre ? VirtualAlloc(a + kGranule, body, MEM_RESERVE, PAGE_NOACCESS) : nullptr;
            if (!b.body || !VirtualAlloc(b.body, pages, MEM_COMMIT, PAGE_READWRITE)) {
                Release(b);
                continue;  // another thread took the place meanwhile
            }
            uint8_t* p = static_cast<uint8_t*>(b.body) + (asView ? 0 : pages - size);
            FBlocks[p] = b;
            return p;
        }
        return nullptr;
    }
    void Free(void* p) {
        auto it = FBlocks.find(p);
        if (it == FBlocks.end()) return;
        Release(it->second);
        FBlocks.erase(it);
    }
    size_t Count() const { return FBlocks.size(); }

private:
    static constexpr size_t kPage = 0x1000, kGranule = 0x10000;
    struct TBlock {
        void* pre = nullptr;
        void* body = nullptr;
    };
    static size_t RoundUp(size_t v, size_t a) { return (v + a - 1) / a * a; }
    static void Release(TBlock& b) {
        if (b.body) VirtualFree(b.body, 0, MEM_RELEASE);
        if (b.pre) VirtualFree(b.pre, 0, MEM_RELEASE);
        b = {};
    }
    std::map<void*, TBlock> FBlocks;
};

// One module's images: the file image laid out as mapped, and what the
// target's memory holds.
struct TBufferImage {
    std::vector<uint8_t> disc;  // empty: the file cannot be mapped
    std::vector<uint8_t> mem;   // empty: the memory cannot be read
    bool exists = true;         // the module's file exists
    // Handed out from one pair of blocks made on first use and kept across
    // scans (for modules a test never changes: saves the copies).
    bool keep = false;
};

class TBufferImageSource : public TScanImageSource {
public:
    std::map<const TModule*, TBufferImage> images;
    int reads = 0, frees = 0, maps = 0, unmaps = 0;
    // The last memory copy handed out for each module and its size (a copy
    // may be given back before the module's view).
    std::map<const TModule*, std::pair<const void*, uint32_t>> copies;
    // Called as each view is given back, with the module as the detectors
    // saw it (its pointers are made absent right after).
    std::function<void(const TModule&)> onRelease;

    // The modules are where the list says, each file at its listed path.
    bool TargetImages(TProcess& p, TTargetImages& out, TCoreScanThread*) override {
        ListedImages(p, out);
        return true;
    }
    bool FileExists(TModule& m) override {
        auto it = images.find(&m);
        return it != images.end() && it->second.exists;
    }
    void* ReadMemory(TProcess&, TModule& m, uint32_t size, TCoreScanThread*) override {
        const TBufferImage& im = images[&m];
        if (im.mem.empty()) return nullptr;
        uint8_t* p = im.keep ? FKept[{&m, false}] : nullptr;
        if (!p) {
            p = FBlocks.Alloc(size, false);
            if (!p) return nullptr;
            std::memcpy(p, im.mem.data(), std::min<size_t>(size, im.mem.size()));
            if (im.keep) FKept[{&m, false}] = p;
        }
        ++reads;
        copies[&m] = {p, size};
        return p;
    }
    void FreeMemory(void* buf) override {
        ++frees;
        if (!IsKept(buf)) FBlocks.Free(buf);
    }
    void* MapFile(TModule& m, HANDLE& hFile, TCoreScanThread*) override {
        hFile = INVALID_HANDLE_VALUE;
        const TBufferImage& im = images[&m];
        if (im.disc.empty()) return nullptr;
        uint8_t* p = im.keep ? FKept[{&m, true}] : nullptr;
        if (!p) {
            p = FBlocks.Alloc(im.disc.size(), true);
            if (!p) return nullptr;
            std::memcpy(p, im.disc.data(), im.disc.size());
            // A view's pages are not writable until the driver makes them so.
            DWORD old;
            VirtualProtect(p, im.disc.size(), PAGE_READONLY, &old);
            if (im.keep) FKept[{&m, true}] = p;
        }
        FViews[p] = &m;
        ++maps;
        return p;
    }
    void UnmapFile(void* view) override {
        ++unmaps;
        auto it = FViews.find(view);
        if (it != FViews.end()) {
            if (onRelease) onRelease(*it->second);
            FViews.erase(it);
        }
        if (!IsKept(view)) FBlocks.Free(view);
    }
    // Blocks still held, kept ones aside (0 after a scan).
    size_t Held() const { return FBlocks.Count() - FKept.size(); }

private:
    bool IsKept(const void* p) const {
        for (const auto& k : FKept)
            if (k.second == p) return true;
        return false;
    }
    TGuardedBlocks FBlocks;
    std::map<std::pair<const TModule*, bool>, uint8_t*> FKept;  // (module, file image)
    std::map<void*, const TModule*> FViews;
};

// Runs the scan on a worker thread, as the window's scan thread does, while
// this thread serves the worker's marshalled calls.
inline void RunBufferScan(TProcess& p, TScanImageSource& src, bool bPatches, bool bTables, bool bHWBP) {
    struct Worker : TCoreScanThread {
        TProcess* p;
        TScanImageSource* src;
        bool a, b, c;
        Worker(TProcess* p, TScanImageSource* s, bool a, bool b, bool c)
            : TCoreScanThread(true), p(p), src(s), a(a), b(b), c(c) {}
        void Execute() override { RunHookScan(*p, a, b, c, this, *src); }
    } w(&p, &src, bPatches, bTables, bHWBP);
    w.Start();
    while (!w.Finished()) CheckSynchronize(10);
    w.WaitFor();
}
