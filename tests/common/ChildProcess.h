// Child processes for tests: started with pipes on stdin and stdout, their
// output collected, ended at the end. TTargetProcess starts a test target and
// parses its "key=value" report.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TChildProcess {
public:
    TChildProcess() = default;
    ~TChildProcess() { Kill(); }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // exe is a full path; args are appended to the quoted path.
    bool Start(const std::wstring& exe, const std::wstring& args = L"");
    // Reads what has arrived (and returns all output so far).
    const std::string& Poll();
    // Waits until the output (its "\r\n" read as "\n") holds text (true) or the time is up or the
    // output ended (false).
    bool WaitForOutput(const std::string& text, DWORD timeoutMs);
    // Waits for the end; true with its exit code when it ended in time.
    bool WaitExit(DWORD timeoutMs, DWORD* exitCode = nullptr);
    bool Running();
    void WriteLine(const std::string& line);
    void CloseStdin();
    // Terminates (when still running) and waits for the end.
    void Kill();

    DWORD Pid() const { return FPid; }
    HANDLE Process() const { return FProcess; }
    const std::string& Output() const { return FOutput; }

private:
    HANDLE FProcess = nullptr;
    HANDLE FStdinW = nullptr;
    HANDLE FStdoutR = nullptr;
    DWORD FPid = 0;
    std::string FOutput;
    bool FEof = false;
};

class TTargetProcess {
public:
    // Starts bin\target_<name>.exe with the mode word and waits for its
    // report; false (with the output in Output()) when it did not come.
    bool Start(const std::wstring& name = L"hooktarget", const std::wstring& mode = L"basic",
               DWORD timeoutMs = 60000);
    // Lets it end by itself, then makes sure it has.
    void Stop();
    // Sends a line and waits until its output holds until; the report then
    // holds the lines that came meanwhile as well.
    bool Tell(const std::string& line, const std::string& until, DWORD timeoutMs = 60000);

    std::string Get(const std::string& key) const;
    // Hexadecimal ("0x..") or decimal value of a key; 0 when missing.
    uint64_t U64(const std::string& key) const;
    // A comma-separated list of numbers.
    std::vector<uint64_t> List(const std::string& key) const;
    // The target's modules from its own list, in its order: base and path.
    std::vector<std::pair<uint64_t, std::wstring>> Modules() const;

    DWORD Pid() const { return FChild.Pid(); }
    HANDLE Process() const { return FChild.Process(); }
    const std::string& Output() const { return FChild.Output(); }

private:
    void ParseReport();
    TChildProcess FChild;
    std::map<std::string, std::string> FReport;
};

uint64_t ParseNumber(const std::string& s);
std::wstring Widen(const std::string& s);
