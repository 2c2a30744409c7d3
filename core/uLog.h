// Coloured, time-stamped log lines and the status text, written through a
// sink that the main window installs. Formatting is Delphi-style and checked.
#pragma once

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// One tagged formatter argument. Texts are copied, so an array built from
// temporaries stays valid for as long as the array itself.
struct TVarRec {
    enum class Kind { Int, Int64, Char, WChar, Float, Pointer, Str, WStr };
    Kind kind;
    std::variant<int64_t, double, const void*, std::string, std::wstring> v;

    TVarRec(int x) : kind(Kind::Int), v(int64_t(x)) {}
    TVarRec(unsigned x) : kind(Kind::Int64), v(int64_t(x)) {}
    TVarRec(long x) : kind(sizeof(long) == 4 ? Kind::Int : Kind::Int64), v(int64_t(x)) {}
    TVarRec(unsigned long x) : kind(Kind::Int64), v(int64_t(x)) {}
    TVarRec(long long x) : kind(Kind::Int64), v(int64_t(x)) {}
    TVarRec(unsigned long long x) : kind(Kind::Int64), v(int64_t(x)) {}
    TVarRec(char c) : kind(Kind::Char), v(int64_t((unsigned char)c)) {}
    TVarRec(wchar_t c) : kind(Kind::WChar), v(int64_t(c)) {}
    TVarRec(double d) : kind(Kind::Float), v(d) {}
    TVarRec(const void* p) : kind(Kind::Pointer), v(p) {}
    TVarRec(const char* s) : kind(Kind::Str), v(std::string(s ? s : "")) {}
    TVarRec(const std::string& s) : kind(Kind::Str), v(s) {}
    TVarRec(const wchar_t* s) : kind(Kind::WStr), v(std::wstring(s ? s : L"")) {}
    TVarRec(const std::wstring& s) : kind(Kind::WStr), v(s) {}
};

using TVarRecArray = std::vector<TVarRec>;

// Builds an argument array from a literal argument list.
template <class... A>
TVarRecArray GA(const A&... a) {
    return TVarRecArray{TVarRec(a)...};
}

// Raised when a format text does not fit its arguments.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Expands a Delphi-style format ("%d", "%u", "%x" upper-case, "%.8x",
// "%s", "%p", "%f", "%%", widths, "-" and "n:" indexes). Throws
// EConvertError on a mismatch; arguments beyond those used are ignored.
std::wstring Format(const std::wstring& fmt, const TVarRecArray& args);

// Colours of log lines.
constexpr COLORREF clLogBlack = RGB(0, 0, 0);
constexpr COLORREF clLogBlue = RGB(0, 0, 255);
constexpr COLORREF clLogRed = RGB(255, 0, 0);
constexpr COLORREF clLogGreen = RGB(0, 128, 0);

// Window services the engine writes into. Every operation runs on the
// window thread.
class TLogSink {
public:
    virtual ~TLogSink() = default;
    virtual void AddLogLine(const std::wstring& text, COLORREF colour, bool bold) = 0;
    virtual void SetStatusText(const std::wstring& text) = 0;
    virtual void SetProgressPosition(int32_t pos) = 0;
    virtual void SetProgressMax(int32_t max) = 0;
    virtual void StepProgress() = 0;
    virtual int32_t AddProcessIcon(HICON icon) = 0;
};

void SetLogSink(TLogSink* sink);
TLogSink* GetLogSink();

// Runs fn on the sink (on the window thread, synchronously when called from
// another thread). Does nothing while no sink is installed.
void CallSink(void (*fn)(TLogSink&, void*), void* ctx);

std::wstring TimeStamp();

void Log(const std::wstring& text);
void LogBold(const std::wstring& text);
void LogB(const std::wstring& text);
void FLogB(const std::wstring& fmt, const TVarRecArray& args);
void FLogR(const std::wstring& fmt, const TVarRecArray& args);
void FLogG(const std::wstring& fmt, const TVarRecArray& args);
void FLogBold(const std::wstring& fmt, const TVarRecArray& args);
void Slog(const std::wstring& text);
void SlogF(const std::wstring& fmt, const TVarRecArray& args);

// The system's message for an error code, with trailing blanks, line ends
// and full stops removed (the "%s" of "[%d: %s]").
std::wstring SysErrorMessage(DWORD code);

// A text that comes from a target (a name, a path, a forwarder text) as a log
// line shows it: a hostile module can make such texts any length, so one
// longer than kLogTextMax characters is cut there and ends in "...".
constexpr size_t kLogTextMax = 260;
std::wstring LogText(const std::wstring& s);
std::string LogText(const std::string& s);
// The arguments of a log line whose texts all come from a target, each cut
// by LogText.
TVarRecArray LogTexts(TVarRecArray args);
