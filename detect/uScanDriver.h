// The scan driver's two workers. The driver itself is TProcess::GetHooks
// (declared with the process model, defined in uScanDriver.cpp): it prepares
// every image module of the target, runs these workers and the debug-register
// scan, and releases everything the scan made.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "uTModList.h"
#include "uTProcList.h"

class TCopyRelease;

// Export pass over all modules, then import pass.
class TCoreScanTables : public TCoreScanThread {
public:
    using TCoreScanThread::TCoreScanThread;
    // Told when the passes are done with a module's memory copy.
    TCopyRelease* Copies = nullptr;

protected:
    void Execute() override;
};

// Code patches and relocation hooks, module by module.
class TCoreScanPatches : public TCoreScanThread {
public:
    using TCoreScanThread::TCoreScanThread;
    TCopyRelease* Copies = nullptr;

protected:
    void Execute() override;
};

// An image the target has mapped now, as the kernel describes it.
struct TTargetImage {
    uint64_t Extent = 0;  // bytes of its allocation from its base
    std::wstring File;    // the mapped file, drive-letter form; empty when unknown
};
// By base: only where an image allocation starts.
using TTargetImages = std::map<int64_t, TTargetImage>;

// Reads of a 64-bit target's copies at once when the source reads ahead.
constexpr int kScanReaders = 3;

// Where a scan takes each module's two images from and gives them back. The
// live source reads the target (itself or through the 64-bit server) and maps
// the module's file; a test or a benchmark hands in buffers of its own, and
// the rest of the pipeline runs unchanged on them. Every call runs on the
// driver's thread, but FreeMemory, which the workers call one at a time, and
// ReadMemory for a 64-bit target when ReadsAhead: kScanReaders threads of
// the driver's then read while the driver maps files.
class TScanImageSource {
public:
    virtual ~TScanImageSource() = default;
    // The target's images now, at least those at the bases the loader list
    // names (looked at one by one, or in one walk of the whole space when
    // that costs less); false when they could not be had (the reader has
    // logged why).
    virtual bool TargetImages(TProcess& p, TTargetImages& out, TCoreScanThread* aThread);
    // Whether the module's file (FilePath, else ModulePath) exists (links
    // followed).
    virtual bool FileExists(TModule& m);
    // The memory copy: size bytes from ModuleBase in a new buffer (or a
    // private view of the server's reply), or nullptr (the reader has logged
    // why). Given back through FreeMemory.
    virtual void* ReadMemory(TProcess& p, TModule& m, uint32_t size, TCoreScanThread* aThread);
    virtual void FreeMemory(void* buf);
    // Whether ReadMemory may run beside the other calls (the live source
    // says yes).
    virtual bool ReadsAhead() const { return false; }
    // The file image laid out as mapped: the view's base, or nullptr. hFile
    // receives the opened file (nullptr or INVALID_HANDLE_VALUE when none);
    // the driver closes it. A 32-bit target's module listed in the native
    // system folder, where a 64-bit file lies, gets the WOW64 folder's file.
    virtual void* MapFile(TModule& m, HANDLE& hFile, TCoreScanThread* aThread);
    virtual void UnmapFile(void* view);
};

// The source of GetHooks.
TScanImageSource& LiveImageSource();

// The whole scan of GetHooks with images from src. aThread may be nullptr
// (lines then go straight to the log).
void RunHookScan(TProcess& p, bool bPatches, bool bTables, bool bHWBP, TCoreScanThread* aThread,
                 TScanImageSource& src);

// Steps of the preparation, open for tests.

// The name a file image is registered under: ModuleName without its last
// four characters, "_X86" (PE32) or "_X64" (PE32+), a to z upper-cased.
std::string RegistrationName(const std::wstring& ModuleName, bool pe32Plus);
// Gives m its registration name in list: a homonym of an earlier prepared
// module gets one "_" more than the latest name taken, so names stay
// unique; m and the first module of that name refer to each other.
void AssignRegistrationName(TModList& list, TModule& m, bool pe32Plus);
// Api-set entries borrow their host's images and extent (after every module
// is prepared).
void BorrowApiSetHosts(TProcess& p);
// The images as the loader list gives them (for sources without a target):
// every image module's base, listed size and path.
void ListedImages(const TProcess& p, TTargetImages& out);

// Readable bytes of the own view or buffer at base (the committed, readable
// pages of its allocation from base on), and the whole allocation's extent.
uint64_t ReadableExtent(const void* base);
uint64_t AllocationExtent(const void* base);

// Milliseconds from start to now across one wrap of the 32-bit tick count.
inline uint32_t ElapsedTicks(uint32_t start, uint32_t now) { return now - start; }
