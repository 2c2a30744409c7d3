#include "ChildProcess.h"

#include <algorithm>
#include <sstream>

#include "TestUtil.h"

namespace {

void CloseH(HANDLE& h) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
}

}  // namespace

bool TChildProcess::Start(const std::wstring& exe, const std::wstring& args) {
    Kill();
    FOutput.clear();
    FEof = false;
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE inR = nullptr, outW = nullptr;
    if (!CreatePipe(&inR, &FStdinW, &sa, 0)) return false;
    if (!CreatePipe(&FStdoutR, &outW, &sa, 0)) {
        CloseH(inR);
        CloseH(FStdinW);
        return false;
    }
    // Only the child's ends are inherited.
    SetHandleInformation(FStdinW, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(FStdoutR, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inR;
    si.hStdOutput = outW;
    si.hStdError = outW;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
    const BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseH(inR);
    CloseH(outW);
    if (!ok) {
        CloseH(FStdinW);
        CloseH(FStdoutR);
        return false;
    }
    CloseHandle(pi.hThread);
    FProcess = pi.hProcess;
    FPid = pi.dwProcessId;
    return true;
}

const std::string& TChildProcess::Poll() {
    while (FStdoutR && !FEof) {
        DWORD avail = 0;
        if (!PeekNamedPipe(FStdoutR, nullptr, 0, nullptr, &avail, nullptr)) {
            FEof = true;
            break;
        }
        if (avail == 0) break;
        char buf[4096];
        DWORD n = 0;
        if (!ReadFile(FStdoutR, buf, std::min<DWORD>(avail, sizeof(buf)), &n, nullptr) || n == 0) {
            FEof = true;
            break;
        }
        FOutput.append(buf, n);
    }
    return FOutput;
}

bool TChildProcess::WaitForOutput(const std::string& text, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        std::string out = Poll();
        out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
        if (out.find(text) != std::string::npos) return true;
        if (FEof || GetTickCount() - start >= timeoutMs) return false;
        Sleep(10);
    }
}

bool TChildProcess::WaitExit(DWORD timeoutMs, DWORD* exitCode) {
    if (!FProcess) return false;
    const DWORD start = GetTickCount();
    for (;;) {
        Poll();
        if (WaitForSingleObject(FProcess, 10) == WAIT_OBJECT_0) break;
        if (GetTickCount() - start >= timeoutMs) return false;
    }
    Poll();
    if (exitCode) GetExitCodeProcess(FProcess, exitCode);
    return true;
}

bool TChildProcess::Running() { return FProcess && WaitForSingleObject(FProcess, 0) == WAIT_TIMEOUT; }

void TChildProcess::WriteLine(const std::string& line) {
    if (!FStdinW) return;
    const std::string l = line + "\n";
    DWORD n;
    WriteFile(FStdinW, l.data(), DWORD(l.size()), &n, nullptr);
}

void TChildProcess::CloseStdin() { CloseH(FStdinW); }

void TChildProcess::Kill() {
    if (FProcess) {
        if (WaitForSingleObject(FProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(FProcess, 0xDEAD);
            WaitForSingleObject(FProcess, 10000);
        }
        Poll();
    }
    CloseH(FProcess);
    CloseH(FStdinW);
    CloseH(FStdoutR);
    FPid = 0;
}

uint64_t ParseNumber(const std::string& s) {
    if (s.empty()) return 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return std::stoull(s.substr(2), nullptr, 16);
    return std::stoull(s, nullptr, 10);
}

std::wstring Widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

bool TTargetProcess::Start(const std::wstring& name, const std::wstring& mode, DWORD timeoutMs) {
    FReport.clear();
    if (!FChild.Start(BinPath(L"target_" + name + L".exe"), mode)) return false;
    if (!FChild.WaitForOutput("ready=", timeoutMs)) return false;
    ParseReport();
    return FReport.count("error") == 0;
}

void TTargetProcess::ParseReport() {
    std::istringstream in(FChild.Output());
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        if (eq != std::string::npos) FReport[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

bool TTargetProcess::Tell(const std::string& line, const std::string& until, DWORD timeoutMs) {
    FChild.WriteLine(line);
    const bool came = FChild.WaitForOutput(until, timeoutMs);
    ParseReport();
    return came;
}

void TTargetProcess::Stop() {
    FChild.WriteLine("end");
    FChild.CloseStdin();
    if (!FChild.WaitExit(5000)) FChild.Kill();
    FChild.Kill();
}

std::string TTargetProcess::Get(const std::string& key) const {
    auto it = FReport.find(key);
    return it == FReport.end() ? std::string() : it->second;
}

uint64_t TTargetProcess::U64(const std::string& key) const { return ParseNumber(Get(key)); }

std::vector<uint64_t> TTargetProcess::List(const std::string& key) const {
    std::vector<uint64_t> out;
    std::istringstream in(Get(key));
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(ParseNumber(item));
    return out;
}

std::vector<std::pair<uint64_t, std::wstring>> TTargetProcess::Modules() const {
    std::vector<std::pair<uint64_t, std::wstring>> out;
    const uint64_t n = U64("modcount");
    for (uint64_t i = 0; i < n; ++i) {
        const std::string v = Get("mod." + std::to_string(i));
        const size_t bar = v.find('|');
        if (bar == std::string::npos) continue;
        out.emplace_back(ParseNumber(v.substr(0, bar)), Widen(v.substr(bar + 1)));
    }
    return out;
}
