/*
 * Gathers the machine facts at start-up: GetVersions counts cores through CPUID and thread
 * affinity, reads the version fields from the process environment block, checks WOW64 and writes
 * the version text into the gClasses globals. Processor and token calls go through the g_Processor
 * and g_Token pointers, which point at the real layers unless SetProcessorAccess or SetTokenAccess
 * installs others, so the core count and NTSetPrivilege can run against scripted answers.
 * NTSetPrivilege switches one privilege of the scanner's own token and judges success by the
 * thread's last error.
 */
#include "mVersion.h"

#include "IntegerList.h"
#include "gClasses.h"
#include "uLog.h"

#include <cpuid.h>

#include <bit>
#include <cstring>

namespace {

using TIsWow64Process = BOOL(WINAPI*)(HANDLE, PBOOL);

// Gives nullptr when kernel32 is not found or lacks the export; IsWOW64 and Is64BitProcess then
// both answer false.
TIsWow64Process BindIsWow64Process() {
    // Only from the already loaded kernel32; nothing is loaded for it.
    HMODULE k32 = GetModuleHandleW(L"kernel32");
    return k32 ? reinterpret_cast<TIsWow64Process>(reinterpret_cast<void*>(GetProcAddress(k32, "IsWow64Process")))
               : nullptr;
}

// Looked up once when the unit starts.
const TIsWow64Process pIsWow64Process = BindIsWow64Process();

// The active layers; the Set functions point them back at these real objects when given nullptr.
TProcessorAccess g_RealProcessor;
TProcessorAccess* g_Processor = &g_RealProcessor;
TTokenAccess g_RealToken;
TTokenAccess* g_Token = &g_RealToken;

// --- processor identification ---

uint32_t GetMaxBasicCPUIDLeaf(bool& ok) {
    // Leaf 0 returns the highest basic leaf in eax; r starts zeroed, so a failed query yields 0
    // and ok tells the caller to stop.
    TCpuidRegs r;
    ok = g_Processor->Cpuid(0, 0, r);
    return r.eax;
}

// True only for the vendor text "GenuineIntel" with bit 28 of leaf 1's edx set; the vendor is
// assembled from ebx, edx, ecx in that order, and leaf 1 is not asked when leaf 0 reports none.
bool ProcessorPackageSupportsLogicalProcessors(bool& ok) {
    TCpuidRegs r;
    if (!(ok = g_Processor->Cpuid(0, 0, r))) return false;
    if (r.eax < 1) return false;
    char vendor[13];
    std::memcpy(vendor, &r.ebx, 4);
    std::memcpy(vendor + 4, &r.edx, 4);
    std::memcpy(vendor + 8, &r.ecx, 4);
    vendor[12] = 0;
    TCpuidRegs f;
    if (!(ok = g_Processor->Cpuid(1, 0, f))) return false;
    return std::strcmp(vendor, "GenuineIntel") == 0 && (f.edx & (1u << 28)) != 0;
}

// Bits 16 to 23 of leaf 1's ebx.
uint32_t GetLogicalProcessorCountPerPackage(bool& ok) {
    TCpuidRegs r;
    ok = g_Processor->Cpuid(1, 0, r);
    return (r.ebx >> 16) & 0xFF;
}

// Leaf 4 is asked only when leaf 0 reports it, otherwise one core per package is assumed; the
// count is eax shifted down by 26, plus one, e.g. eax 0x0C000000 gives 3 + 1 = 4.
uint32_t GetMaxCoresPerPackage(bool& ok) {
    const uint32_t maxLeaf = GetMaxBasicCPUIDLeaf(ok);
    if (!ok) return 0;
    if (maxLeaf < 4) return 1;
    TCpuidRegs r;
    ok = g_Processor->Cpuid(4, 0, r);
    return (r.eax >> 26) + 1;
}

// The top byte of leaf 1's ebx, read on whichever processor the thread runs at that moment.
uint32_t GetAPIC_ID(bool& ok) {
    TCpuidRegs r;
    ok = g_Processor->Cpuid(1, 0, r);
    return r.ebx >> 24;
}

// Bits of the affinity masks this build has.
constexpr unsigned MaskBits = sizeof(DWORD_PTR) * 8;

// Counts distinct cores by pinning the thread to each processor of the process mask in turn and
// collecting the masked APIC ids; 0 means no answer and sends the caller to the plain processor
// count.
uint32_t CountCores() {
    bool ok = true;
    const uint32_t maxCores = GetMaxCoresPerPackage(ok);
    if (!ok) return 0;
    const bool ht = ProcessorPackageSupportsLogicalProcessors(ok);
    // Without the logical-processor feature and with at most one core per package the result is 0,
    // so the caller's fallback is used.
    if (!ok || (!ht && maxCores <= 1)) return 0;
    const uint32_t logicalPerPackage = GetLogicalProcessorCountPerPackage(ok);
    // A maxCores of 0 would divide by zero on the next line.
    if (!ok || maxCores == 0) return 0;
    // Example: 8 logical per package and 4 cores give logicalPerCore 2; the loop shifts coreMask
    // once to 0x1FE, so APIC ids 4 and 5 both yield 4 and count as one core.
    const uint32_t logicalPerCore = logicalPerPackage / maxCores;
    uint32_t shift = 0;
    uint32_t coreMask = 0xFF;
    while (shift < 8 && logicalPerCore > (1u << shift)) {
        coreMask <<= 1;
        ++shift;
    }
    uint64_t processMask = 0, systemMask = 0;
    if (!g_Processor->GetProcessAffinityMask(processMask, systemMask)) return 0;
    const uint64_t oldMask = g_Processor->SetThreadAffinityMask(processMask);
    // 0 means the call failed, and then there is no old mask to restore.
    if (oldMask == 0) return 0;
    // The thread goes back to its old mask however the walk ends (a failing
    // identification may raise).
    struct TRestore {
        uint64_t mask;
        ~TRestore() { g_Processor->SetThreadAffinityMask(mask); }
    } restore{oldMask};
    uint32_t result = 0;
    TIntegerList packCoreList;
    for (unsigned i = 0; i < MaskBits && ok; ++i) {
        const uint64_t bit = uint64_t(1) << i;
        // Processors outside the process mask, and ones the thread cannot be moved to, are
        // skipped.
        if (!(processMask & bit) || g_Processor->SetThreadAffinityMask(bit) == 0) continue;
        // Yields so the thread continues on the processor just allowed before its id is read.
        g_Processor->Sleep0();
        const uint32_t apic = GetAPIC_ID(ok);
        if (!ok) break;
        const int32_t packageCoreId = int32_t(apic & coreMask);
        if (packCoreList.IndexOf(packageCoreId) == -1) packCoreList.Add(packageCoreId);
    }
    // A failed query midway discards the partial list and gives 0.
    if (ok) result = uint32_t(packCoreList.Count());
    return result;
}

// --- version ---

// The data-segment selector refers to a local descriptor table (bit 2) on
// the systems that are not NT.
bool DataSelectorInLDT() {
    uint16_t ds = 0;
    asm volatile("mov %%ds, %0" : "=r"(ds));
    return (ds & 4) != 0;
}

uint32_t eGetVersion() {
    if (DataSelectorInLDT()) return 0xF0000000u;
    // The block is reached through gs or fs according to the build; its four version fields are
    // copied from the build's offsets and packed by ComposeVersionWord.
    const uint8_t* peb;
#if defined(__x86_64__)
    asm volatile("mov %%gs:0x60, %0" : "=r"(peb));
    constexpr size_t offMajor = 0x118, offMinor = 0x11C, offBuild = 0x120, offPlatform = 0x124;
#else
    asm volatile("mov %%fs:0x30, %0" : "=r"(peb));
    constexpr size_t offMajor = 0xA4, offMinor = 0xA8, offBuild = 0xAC, offPlatform = 0xB0;
#endif
    uint32_t major, minor, platform;
    uint16_t build;
    std::memcpy(&major, peb + offMajor, 4);
    std::memcpy(&minor, peb + offMinor, 4);
    std::memcpy(&build, peb + offBuild, 2);
    std::memcpy(&platform, peb + offPlatform, 4);
    return ComposeVersionWord(platform, build, minor, major);
}

// Whether the scanner itself runs under WOW64.
bool IsWOW64() {
    // Without the export the process counts as not under WOW64; a failed call is logged in red and
    // counts as not as well.
    if (!pIsWow64Process) return false;
    BOOL flag = FALSE;
    if (!pIsWow64Process(GetCurrentProcess(), &flag)) {
        FLogR(L"[IsWoW64Process] %s", GA(SysErrorMessage(GetLastError())));
        return false;
    }
    return flag != FALSE;
}

}  // namespace

// --- real system layers ---

bool TProcessorAccess::Cpuid(uint32_t leaf, uint32_t subleaf, TCpuidRegs& r) {
    // This layer never reports the instruction as missing.
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return true;
}

bool TProcessorAccess::GetProcessAffinityMask(uint64_t& processMask, uint64_t& systemMask) {
    DWORD_PTR p = 0, s = 0;
    if (!::GetProcessAffinityMask(GetCurrentProcess(), &p, &s)) return false;
    processMask = p;
    systemMask = s;
    return true;
}

uint64_t TProcessorAccess::SetThreadAffinityMask(uint64_t mask) {
    // The 64-bit mask is cut to DWORD_PTR, so the 32-bit build passes only the low 32 bits; the
    // result is the previous mask, 0 on failure.
    return ::SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR(mask));
}

void TProcessorAccess::Sleep0() { ::Sleep(0); }

// Used by AvailableProcessorCount when the affinity mask cannot be read.
uint32_t TProcessorAccess::SystemProcessorCount() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors;
}

void SetProcessorAccess(TProcessorAccess* p) { g_Processor = p ? p : &g_RealProcessor; }

BOOL TTokenAccess::OpenProcessToken(DWORD access, HANDLE* token) {
    return ::OpenProcessToken(GetCurrentProcess(), access, token);
}

BOOL TTokenAccess::LookupPrivilegeValueW(const wchar_t* name, LUID* luid) {
    return ::LookupPrivilegeValueW(nullptr, name, luid);
}

BOOL TTokenAccess::AdjustTokenPrivileges(HANDLE token, TOKEN_PRIVILEGES* newState, DWORD bufLen,
                                         TOKEN_PRIVILEGES* previous, DWORD* retLen) {
    return ::AdjustTokenPrivileges(token, FALSE, newState, bufLen, previous, retLen);
}

BOOL TTokenAccess::CloseHandle(HANDLE h) { return ::CloseHandle(h); }

void SetTokenAccess(TTokenAccess* t) { g_Token = t ? t : &g_RealToken; }

// --- operations ---

uint32_t ComposeVersionWord(uint32_t platformId, uint16_t buildNumber, uint32_t minorVersion,
                            uint32_t majorVersion) {
    // Major goes to the low byte, minor to the next and the build from bit 16 up, with bits 30 and
    // 31 also taking the two lowest bits of platformId XOR 0xFFFFFFFE; minor or major above 255
    // spill into the fields above. Example: platform 2, build 7601, minor 1, major 6 gives
    // 0x1DB10106.
    uint32_t v = (platformId ^ 0xFFFFFFFEu) << 14;
    v |= buildNumber;
    v = (v << 8) | minorVersion;
    v = (v << 8) | majorVersion;
    return v;
}

std::wstring VersionName(uint32_t major, uint32_t minor) {
    // Only these major/minor pairs have names; any other pair gives the empty text, which leaves
    // "()" in the version string.
    if (major == 3 || major == 4) return L"Windows NT 3/4";
    if (major == 5 && minor == 0) return L"Windows 2000";
    if (major == 5 && minor == 1) return L"Windows XP";
    if (major == 5 && minor == 2) return L"Windows 2003";
    if (major == 6 && minor == 0) return L"Windows Vista";
    if (major == 6 && minor == 1) return L"Windows 7";
    return L"";
}

std::wstring BuildVersionString(uint32_t major, uint32_t minor, uint32_t cores, uint32_t coresHT,
                                uint16_t arch) {
    std::wstring ht;
    // Example: 6, 1, 4 cores, 8 logical, AMD64 gives "[VER 6.1 (Windows 7) -AMD64- | 4 Cores (+4
    // HT-Cores) ]"; equal counts add no HT part.
    if (coresHT > cores) ht = L" (+" + std::to_wstring(coresHT - cores) + L" HT-Cores)";
    // Any architecture other than IA64 and AMD64 reads "x86", without the dashes the other two
    // carry.
    const wchar_t* archText = arch == PROCESSOR_ARCHITECTURE_IA64    ? L"-IA64-"
                              : arch == PROCESSOR_ARCHITECTURE_AMD64 ? L"-AMD64-"
                                                                     : L"x86";
    return L"[VER " + std::to_wstring(major) + L"." + std::to_wstring(minor) + L" (" + VersionName(major, minor) +
           L") " + archText + L" | " + std::to_wstring(cores) + L" Cores" + ht + L" ]";
}

uint32_t AvailableProcessorCount() {
    uint64_t p = 0, s = 0;
    if (g_Processor->GetProcessAffinityMask(p, s)) {
        // In the 32-bit build only the low 32 bits can be real processors; the % 64 keeps the
        // shift count in range for the 64-bit build, where the branch is discarded.
        if constexpr (MaskBits < 64) p &= (uint64_t(1) << (MaskBits % 64)) - 1;
        // One set bit per processor the process may use, e.g. mask 0x0F gives 4.
        return uint32_t(std::popcount(p));
    }
    return g_Processor->SystemProcessorCount();
}

uint32_t AvailableProcessorCoreCount() {
    uint32_t r = 0;
    // Any exception from the walk counts as no answer.
    try {
        r = CountCores();
    } catch (...) {
        r = 0;
    }
    // 0 falls back to the logical processor count, so the core count is 0 only when that count is
    // too.
    return r ? r : AvailableProcessorCount();
}

bool GetVersions() {
    // The processor counts and g_b64Bit are set first and stay set even when the version check
    // below fails.
    g_ProcCores = AvailableProcessorCoreCount();
    g_ProcCoresHT = AvailableProcessorCount();
    // A 64-bit build runs on 64-bit Windows by definition.
    g_b64Bit = IsWOW64() || sizeof(void*) == 8;
    g_dwVersion = eGetVersion();
    // Not NT: the major, minor and version text stay as they were.
    if (g_dwVersion >= 0xF0000000u) return false;
    // Example: 0x1DB10106 gives major 6 and minor 1.
    g_dwMajorVersion = g_dwVersion & 0xFF;
    g_dwMinorVersion = (g_dwVersion & 0xFF00) >> 8;
    // The architecture as this program sees the system (0 for the 32-bit
    // build, also under WOW64).
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    g_sVersionString =
        BuildVersionString(g_dwMajorVersion, g_dwMinorVersion, g_ProcCores, g_ProcCoresHT, si.wProcessorArchitecture);
    return true;
}

bool Is64BitProcess(HANDLE hProcess) {
    // Without the export every process is reported as not 64-bit; a process under WOW64, or one
    // the call fails on, is false too.
    if (!pIsWow64Process) return false;
    BOOL flag = FALSE;
    if (!pIsWow64Process(hProcess, &flag)) return false;
    return flag == FALSE;
}

bool NTSetPrivilege(const std::wstring& sPrivilege, bool bEnabled) {
    HANDLE token = nullptr;
    // Nothing was opened, so nothing is closed, when this fails.
    if (!g_Token->OpenProcessToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    bool ok = false;
    LUID luid;
    if (g_Token->LookupPrivilegeValueW(sPrivilege.c_str(), &luid)) {
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Luid = luid;
        tp.Privileges[0].Attributes = bEnabled ? SE_PRIVILEGE_ENABLED : 0;
        TOKEN_PRIVILEGES prev{};
        DWORD retLen = 0;
        // Success is read from the last error (ERROR_NOT_ALL_ASSIGNED comes
        // with a successful call), so start it clean.
        SetLastError(0);
        const BOOL adjusted = g_Token->AdjustTokenPrivileges(token, &tp, sizeof(prev), &prev, &retLen);
        DWORD err = GetLastError();
        // A failed call that left no error code still must not pass as success.
        if (!adjusted && err == 0) err = ERROR_GEN_FAILURE;
        if (err != 0) FLogR(L"Cannot acquire debug privileges! [%d: %s]", GA(err, SysErrorMessage(err)));
        ok = err == 0;
    }
    // Reached on every path once the token was opened.
    g_Token->CloseHandle(token);
    return ok;
}
