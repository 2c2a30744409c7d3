// Test target of the hook scan (built 64-bit and 32-bit). Reports key=value
// lines ending with "ready=1", then waits for a line on stdin.
//
//   hwbp (default): idle threads whose debug registers it arms itself:
//       all_*   Dr0 execute (global), Dr1 write (local), Dr2 access (global),
//               Dr3 execute at an address in no module (local)
//       dr3_*   only Dr3 armed (global); Dr0 holds an address, not enabled
//       off_*   addresses in Dr0-Dr3, Dr7 = 0
//       twin_*  the same Dr0 breakpoint as all_
//       susp_*  a thread it keeps suspended itself, Dr0 armed
//     For each: <name>_tid and <name>_dr0.._dr3, <name>_dr7 as read back.
//   clean: loads many system DLLs ("loaded" counts them), plants nothing.
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "../common/TargetSupport.h"

namespace {

using namespace targetsupport;

HANDLE g_Stop = nullptr;
alignas(64) volatile uint64_t g_Watch[4];

DWORD WINAPI IdleThread(LPVOID) {
    WaitForSingleObject(g_Stop, INFINITE);
    return 0;
}

// Never run: only its address is armed.
__attribute__((noinline)) void NeverCalled() { g_Watch[3] = g_Watch[3] + 1; }

// Dr7 fields: enables L = bit 2n, G = bit 2n+1; condition at 16+4n, length at
// 18+4n.
constexpr uint32_t L(int n) { return 1u << (2 * n); }
constexpr uint32_t G(int n) { return 1u << (2 * n + 1); }
constexpr uint32_t Cond(int n, uint32_t rw, uint32_t len) { return (rw | len << 2) << (16 + 4 * n); }
constexpr uint32_t kExec = 0, kWrite = 1, kAccess = 3, kLen4 = 3;

void Arm(const char* name, HANDLE t, DWORD tid, const uintptr_t (&dr)[4], uint32_t dr7) {
    const bool suspended = SuspendThread(t) != DWORD(-1);
    if (!suspended) Fail("SuspendThread");
    CONTEXT ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    if (!GetThreadContext(t, &ctx)) Fail("GetThreadContext");
    ctx.Dr0 = dr[0];
    ctx.Dr1 = dr[1];
    ctx.Dr2 = dr[2];
    ctx.Dr3 = dr[3];
    ctx.Dr7 = dr7;
    if (!SetThreadContext(t, &ctx)) Fail("SetThreadContext");
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.ContextFlags = CONTEXT_DEBUG_REGISTERS;
    if (!GetThreadContext(t, &ctx)) Fail("GetThreadContext");
    ResumeThread(t);
    const std::string n = name;
    Report(n + "_tid", tid);
    Report(n + "_dr0", uint64_t(ctx.Dr0));
    Report(n + "_dr1", uint64_t(ctx.Dr1));
    Report(n + "_dr2", uint64_t(ctx.Dr2));
    Report(n + "_dr3", uint64_t(ctx.Dr3));
    Report(n + "_dr7", uint64_t(ctx.Dr7));
}

HANDLE Idle(DWORD& tid, DWORD flags = 0) {
    HANDLE t = CreateThread(nullptr, 0, IdleThread, nullptr, flags, &tid);
    if (!t) Fail("CreateThread");
    return t;
}

void RunHwbp() {
    g_Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const auto exec = uintptr_t(&NeverCalled);
    const auto w0 = uintptr_t(&g_Watch[0]), w1 = uintptr_t(&g_Watch[1]), w2 = uintptr_t(&g_Watch[2]);
    // Committed memory that belongs to no module and is not executable (the
    // module list would list an executable region).
    const auto nomod = uintptr_t(AllocFilled(0x1000, PAGE_READWRITE, [](size_t) { return uint8_t(0xC3); }));
    Report("exec_fn", uint64_t(exec));
    Report("watch0", uint64_t(w0));
    Report("watch1", uint64_t(w1));
    Report("nomod", uint64_t(nomod));

    DWORD tid;
    HANDLE t = Idle(tid);
    Arm("all", t, tid, {exec, w0, w1, nomod},
        G(0) | Cond(0, kExec, 0) | L(1) | Cond(1, kWrite, kLen4) | G(2) | Cond(2, kAccess, kLen4) | L(3) |
            Cond(3, kExec, 0));
    t = Idle(tid);
    Arm("dr3", t, tid, {w2, 0, 0, exec}, G(3) | Cond(3, kExec, 0));
    t = Idle(tid);
    Arm("off", t, tid, {exec, w0, w1, w2}, 0);
    t = Idle(tid);
    Arm("twin", t, tid, {exec, 0, 0, 0}, G(0));
    // Suspended by the target itself; it stays so.
    t = Idle(tid, CREATE_SUSPENDED);
    Arm("susp", t, tid, {w0, 0, 0, 0}, L(0) | Cond(0, kWrite, kLen4));
    ReportThreadIds();
}

// System DLLs of both Windows and Wine that load without a window or a
// device; the clean scan wants a large, ordinary process.
const wchar_t* const kSystemDlls[] = {
    L"advapi32.dll", L"advpack.dll", L"amsi.dll", L"apphelp.dll", L"atl.dll", L"authz.dll", L"avicap32.dll",
    L"avifil32.dll", L"avrt.dll", L"bcrypt.dll", L"cabinet.dll", L"cfgmgr32.dll", L"clusapi.dll", L"combase.dll",
    L"comctl32.dll", L"comdlg32.dll", L"credui.dll", L"crypt32.dll", L"cryptdll.dll", L"cryptnet.dll",
    L"cryptsp.dll", L"cryptui.dll", L"d2d1.dll", L"d3d10.dll", L"d3d10_1.dll", L"d3d10core.dll", L"d3d11.dll",
    L"d3d8.dll", L"d3d9.dll", L"dbghelp.dll", L"dciman32.dll", L"ddraw.dll", L"devenum.dll", L"dhcpcsvc.dll",
    L"dinput.dll", L"dinput8.dll", L"dnsapi.dll", L"dsound.dll", L"dwmapi.dll", L"dwrite.dll", L"dxgi.dll",
    L"dxva2.dll", L"esent.dll", L"faultrep.dll", L"fltlib.dll", L"fwpuclnt.dll", L"gdi32.dll", L"gdiplus.dll",
    L"glu32.dll", L"hid.dll", L"hlink.dll", L"httpapi.dll", L"icmp.dll", L"imagehlp.dll", L"imm32.dll",
    L"iphlpapi.dll", L"jsproxy.dll", L"kerberos.dll", L"ktmw32.dll", L"loadperf.dll", L"lz32.dll", L"mapi32.dll",
    L"mf.dll", L"mfplat.dll", L"mfreadwrite.dll", L"mlang.dll", L"mmdevapi.dll", L"mpr.dll", L"msacm32.dll",
    L"msasn1.dll", L"mscms.dll", L"msctf.dll", L"msdmo.dll", L"msftedit.dll", L"msi.dll", L"msimg32.dll",
    L"msls31.dll", L"mssign32.dll", L"mssip32.dll", L"msv1_0.dll", L"msvcp140.dll", L"msvcr100.dll",
    L"msvcr120.dll", L"msvcrt.dll", L"msvfw32.dll", L"mswsock.dll", L"msxml3.dll", L"msxml6.dll", L"ncrypt.dll",
    L"netapi32.dll", L"netutils.dll", L"newdev.dll", L"normaliz.dll", L"nsi.dll", L"ntdsapi.dll", L"odbc32.dll",
    L"ole32.dll", L"oleacc.dll", L"oleaut32.dll", L"oledlg.dll", L"olepro32.dll", L"opengl32.dll", L"pdh.dll",
    L"powrprof.dll", L"propsys.dll", L"psapi.dll", L"quartz.dll", L"rasapi32.dll", L"resutils.dll",
    L"riched20.dll", L"riched32.dll", L"rpcrt4.dll", L"rsaenh.dll", L"rstrtmgr.dll", L"rtutils.dll",
    L"samlib.dll", L"schannel.dll", L"scrrun.dll", L"sechost.dll", L"secur32.dll", L"sensapi.dll",
    L"setupapi.dll", L"sfc.dll", L"sfc_os.dll", L"shcore.dll", L"shell32.dll", L"shfolder.dll", L"shlwapi.dll",
    L"slc.dll", L"snmpapi.dll", L"softpub.dll", L"spoolss.dll", L"srvcli.dll", L"sspicli.dll", L"sti.dll",
    L"sxs.dll", L"t2embed.dll", L"tapi32.dll", L"tdh.dll", L"ucrtbase.dll", L"urlmon.dll", L"user32.dll",
    L"userenv.dll", L"usp10.dll", L"uxtheme.dll", L"vcruntime140.dll", L"version.dll", L"virtdisk.dll",
    L"wer.dll", L"wevtapi.dll", L"windowscodecs.dll", L"winhttp.dll", L"wininet.dll", L"winmm.dll",
    L"winscard.dll", L"winsta.dll", L"wintrust.dll", L"winusb.dll", L"wlanapi.dll", L"wldap32.dll",
    L"wmvcore.dll", L"ws2_32.dll", L"wsdapi.dll", L"wsock32.dll", L"wtsapi32.dll", L"xmllite.dll",
};

void RunClean() {
    int loaded = 0;
    std::string missing;
    for (const wchar_t* dll : kSystemDlls) {
        if (LoadLibraryW(dll))
            ++loaded;
        else
            missing += (missing.empty() ? "" : ",") + Narrow(dll);
    }
    Report("loaded", std::to_string(loaded));
    Report("missing", missing);
    ReportModules();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "hwbp";
    Report("pid", GetCurrentProcessId());
    Report("main_tid", GetCurrentThreadId());
    Report("exe", Narrow(ModulePath(nullptr)));
    if (mode == "clean")
        RunClean();
    else
        RunHwbp();
    ReadyAndWait();
    return 0;
}
