/*
 * Formats and routes the program's log output. Format renders a "%[index:][-][width][.prec]type"
 * template over a TVarRecArray, throwing EConvertError on a bad template or argument; the Log,
 * FLog and Slog helpers format, stamp and colour a line and hand it to the one installed TLogSink
 * through CallSink, which calls the sink directly on the main thread and through Synchronize from
 * any other. With no sink installed, each line and status text is dropped. SysErrorMessage and
 * LogText prepare system messages and over-long texts for those lines.
 */
#include "uLog.h"

#include "Classes.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cwchar>

namespace {

// Atomic because threads read it while another thread may install or clear it.
std::atomic<TLogSink*> g_LogSink{nullptr};

// The exception text is narrow, so template characters above 0x7F show as '?'; MissingArgument
// converts the same way.
[[noreturn]] void InvalidFormat(const std::wstring& fmt) {
    std::string f;
    for (wchar_t c : fmt) f += (c < 0x80) ? char(c) : '?';
    throw EConvertError("Format '" + f + "' invalid or incompatible with argument");
}

[[noreturn]] void MissingArgument(const std::wstring& fmt) {
    std::string f;
    for (wchar_t c : fmt) f += (c < 0x80) ? char(c) : '?';
    throw EConvertError("No argument for format '" + f + "'");
}

std::wstring Widen(const std::string& s) {
    if (s.empty()) return {};
    // A first call measures the wide length; a failed conversion yields empty text.
    int n = MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

// Upper-case digits for bases up to 16; the do-while gives "0" for v = 0.
std::wstring Digits(uint64_t v, unsigned base) {
    static const wchar_t hex[] = L"0123456789ABCDEF";
    std::wstring r;
    do {
        r.insert(r.begin(), hex[v % base]);
        v /= base;
    } while (v);
    return r;
}

bool IsInteger(const TVarRec& a) { return a.kind == TVarRec::Kind::Int || a.kind == TVarRec::Kind::Int64; }

int64_t IntOf(const TVarRec& a) { return std::get<int64_t>(a.v); }

// The unsigned reading of an integer argument: 32-bit arguments wrap at 2^32.
uint64_t UnsignedOf(const TVarRec& a) {
    int64_t v = IntOf(a);
    // Example: an Int of -1 reads 4294967295, an Int64 of -1 reads 18446744073709551615.
    return a.kind == TVarRec::Kind::Int ? uint64_t(uint32_t(int32_t(v))) : uint64_t(v);
}

// Pads digit text with leading zeros, e.g. "7" at precision 3 becomes "007"; a precision at or
// below the length changes nothing.
std::wstring ZeroPad(std::wstring digits, int prec) {
    if (prec > 0 && int(digits.size()) < prec) digits.insert(0, size_t(prec) - digits.size(), L'0');
    return digits;
}

// At most 18 decimals; with thousands, commas go into the integer part from its right end, so
// "-1234567.50" becomes "-1,234,567.50" with the sign kept in front.
std::wstring FixedText(double d, int prec, bool thousands) {
    if (std::isnan(d)) return L"NAN";
    if (std::isinf(d)) return d < 0 ? L"-INF" : L"INF";
    if (prec > 18) prec = 18;
    wchar_t buf[512];
    swprintf(buf, 512, L"%.*f", prec, d);
    std::wstring s(buf);
    if (thousands) {
        size_t start = (s[0] == L'-') ? 1 : 0;
        size_t dot = s.find(L'.');
        size_t end = dot == std::wstring::npos ? s.size() : dot;
        for (size_t i = end; i > start + 3; i -= 3) s.insert(i - 3, 1, L',');
    }
    return s;
}

// The C library's "%E"/"%G" text of d with its exponent rewritten to
// minDigits digits or more (leading zeros dropped beyond that).
std::wstring ScientificText(const wchar_t* cfmt, int prec, double d, size_t minDigits) {
    wchar_t buf[128];
    swprintf(buf, 128, cfmt, prec, d);
    std::wstring s(buf);
    // Text without an E, such as plain %G output "100", is returned as it is.
    size_t e = s.find(L'E');
    if (e == std::wstring::npos) return s;
    std::wstring mant = s.substr(0, e);
    wchar_t sign = s[e + 1];
    std::wstring exp = s.substr(e + 2);
    while (exp.size() > minDigits && exp[0] == L'0') exp.erase(0, 1);
    while (exp.size() < minDigits) exp.insert(0, 1, L'0');
    return mant + L"E" + (sign == L'-' ? L"-" : L"+") + exp;
}

// "d.ddd...E+ddd" with prec significant digits and an exponent of at least
// three digits, as the run time's formatter writes it.
std::wstring ExpText(double d, int prec) {
    if (std::isnan(d)) return L"NAN";
    if (std::isinf(d)) return d < 0 ? L"-INF" : L"INF";
    if (prec < 1) prec = 1;
    if (prec > 18) prec = 18;
    // prec counts significant digits, so prec - 1 go after the point; Format's default of 15 gives
    // 14.
    return ScientificText(L"%.*E", prec - 1, d, 3);
}

std::wstring GeneralText(double d, int prec) {
    if (std::isnan(d)) return L"NAN";
    if (std::isinf(d)) return d < 0 ? L"-INF" : L"INF";
    // A precision outside 1 to 15 falls back to 15 significant digits.
    if (prec < 1 || prec > 15) prec = 15;
    return ScientificText(L"%.*G", prec, d, 1);
}

void AddLine(const std::wstring& text, COLORREF colour, bool bold) {
    // Text, colour and flag travel as one context pointer, since CallSink takes a plain function
    // and a void pointer.
    struct Ctx {
        const std::wstring* text;
        COLORREF colour;
        bool bold;
    } ctx{&text, colour, bold};
    CallSink([](TLogSink& s, void* p) {
        auto* c = static_cast<Ctx*>(p);
        s.AddLogLine(*c->text, c->colour, c->bold);
    }, &ctx);
}

void WriteLine(const std::wstring& text, COLORREF colour, bool bold) {
    // Stamp taken on the calling thread, at the moment of the call.
    AddLine(TimeStamp() + text, colour, bold);
}

void SetStatus(const std::wstring& text) {
    // The const_cast only fits the void pointer; the lambda reads the text as const.
    CallSink([](TLogSink& s, void* p) { s.SetStatusText(*static_cast<const std::wstring*>(p)); },
             const_cast<std::wstring*>(&text));
}

}  // namespace

// Walks the template once, copying plain characters and replacing each spec with the next
// argument; argIndex advances once per spec and per "*". Example: "%-5d|" with 42 gives "42   |",
// "%.3d" with -7 gives "-007", and "%1:s %0:s" with "a", "b" gives "b a".
std::wstring Format(const std::wstring& fmt, const TVarRecArray& args) {
    std::wstring out;
    size_t argIndex = 0;
    const size_t n = fmt.size();
    size_t i = 0;
    while (i < n) {
        wchar_t c = fmt[i];
        if (c != L'%') {
            out += c;
            ++i;
            continue;
        }
        ++i;
        // A '%' at the very end is an error, not a literal.
        if (i >= n) InvalidFormat(fmt);
        if (fmt[i] == L'%') {
            out += L'%';
            ++i;
            continue;
        }
        // A number or "*" (taken from the arguments); -1 when absent.
        auto readNumber = [&]() -> int {
            // A "*" takes an Int argument, negative values become 0 and values over 1000000 are
            // capped, while a written number over 1000000 throws.
            if (i < n && fmt[i] == L'*') {
                ++i;
                if (argIndex >= args.size()) MissingArgument(fmt);
                const TVarRec& a = args[argIndex++];
                if (a.kind != TVarRec::Kind::Int) InvalidFormat(fmt);
                int64_t v = IntOf(a);
                return v < 0 ? 0 : int(v > 1000000 ? 1000000 : v);
            }
            if (i >= n || fmt[i] < L'0' || fmt[i] > L'9') return -1;
            int64_t v = 0;
            while (i < n && fmt[i] >= L'0' && fmt[i] <= L'9') {
                v = v * 10 + (fmt[i] - L'0');
                if (v > 1000000) InvalidFormat(fmt);
                ++i;
            }
            return int(v);
        };
        bool left = false;
        int width = -1;
        int prec = -1;
        int num = readNumber();
        if (i < n && fmt[i] == L':') {
            // "n:" selects the argument; the following ones continue after it.
            ++i;
            if (num < 0) num = 0;
            argIndex = size_t(num);
            num = -1;
        }
        // A '-' is read only where no number came first, so "%5-d" is rejected as an unknown type.
        if (num < 0) {
            if (i < n && fmt[i] == L'-') {
                left = true;
                ++i;
            }
            width = readNumber();
        } else {
            width = num;
        }
        if (i < n && fmt[i] == L'.') {
            ++i;
            prec = readNumber();
            // A '.' must be followed by a number or "*".
            if (prec < 0) InvalidFormat(fmt);
        }
        if (i >= n) InvalidFormat(fmt);
        wchar_t type = wchar_t(towlower(fmt[i]));
        ++i;
        // Type letters are case-insensitive through towlower.
        if (std::wstring_view(L"duxspefgn").find(type) == std::wstring_view::npos) InvalidFormat(fmt);
        if (argIndex >= args.size()) MissingArgument(fmt);
        const TVarRec& a = args[argIndex++];
        std::wstring piece;
        switch (type) {
            case L'd': {
                if (!IsInteger(a)) InvalidFormat(fmt);
                int64_t v = IntOf(a);
                // The magnitude comes from unsigned negation, so INT64_MIN prints without
                // overflow.
                uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
                piece = ZeroPad(Digits(mag, 10), prec);
                if (v < 0) piece.insert(0, 1, L'-');
                break;
            }
            case L'u':
                if (!IsInteger(a)) InvalidFormat(fmt);
                piece = ZeroPad(Digits(UnsignedOf(a), 10), prec);
                break;
            case L'x':
                if (!IsInteger(a)) InvalidFormat(fmt);
                piece = ZeroPad(Digits(UnsignedOf(a), 16), prec);
                break;
            case L'p':
                if (a.kind != TVarRec::Kind::Pointer) InvalidFormat(fmt);
                // Pointers always print with 2 * sizeof(void*) hex digits, 16 in the 64-bit build;
                // a given precision has no effect.
                piece = ZeroPad(Digits(uint64_t(uintptr_t(std::get<const void*>(a.v))), 16),
                                int(sizeof(void*) * 2));
                break;
            case L's':
                switch (a.kind) {
                    case TVarRec::Kind::Str: piece = Widen(std::get<std::string>(a.v)); break;
                    case TVarRec::Kind::WStr: piece = std::get<std::wstring>(a.v); break;
                    // A Char goes through the ANSI code page; a WChar is taken as it is.
                    case TVarRec::Kind::Char: piece = Widen(std::string(1, char(IntOf(a)))); break;
                    case TVarRec::Kind::WChar: piece = std::wstring(1, wchar_t(IntOf(a))); break;
                    default: InvalidFormat(fmt);
                }
                // For strings the precision is a maximum length, e.g. "%.2s" of "abcd" gives "ab".
                if (prec >= 0 && piece.size() > size_t(prec)) piece.resize(size_t(prec));
                break;
            default: {  // e f g n
                if (a.kind != TVarRec::Kind::Float) InvalidFormat(fmt);
                double d = std::get<double>(a.v);
                // Defaults: 2 decimals for f and n, 15 significant digits for e and g.
                if (type == L'f') piece = FixedText(d, prec < 0 ? 2 : prec, false);
                else if (type == L'n') piece = FixedText(d, prec < 0 ? 2 : prec, true);
                else if (type == L'e') piece = ExpText(d, prec < 0 ? 15 : prec);
                else piece = GeneralText(d, prec < 0 ? 15 : prec);
                break;
            }
        }
        // Width pads with spaces to at least that many characters and never shortens; padding goes
        // to the right with '-', to the left otherwise.
        if (width > 0 && int(piece.size()) < width) {
            if (left) piece.append(size_t(width) - piece.size(), L' ');
            else piece.insert(0, size_t(width) - piece.size(), L' ');
        }
        out += piece;
    }
    return out;
}

void SetLogSink(TLogSink* sink) { g_LogSink = sink; }

TLogSink* GetLogSink() { return g_LogSink.load(); }

void CallSink(void (*fn)(TLogSink&, void*), void* ctx) {
    TLogSink* sink = GetLogSink();
    if (!sink) return;
    // On the main thread the sink is called at once; other threads hand the call to Synchronize
    // instead of calling the sink themselves.
    if (IsMainThread()) {
        fn(*sink, ctx);
        return;
    }
    Synchronize([fn, ctx] {
        // Read again on the window thread: the sink is the window's.
        if (TLogSink* s = GetLogSink()) fn(*s, ctx);
    });
}

// Example: 9:05:03 gives "[09:05:03] ", trailing space included, ahead of the line text.
std::wstring TimeStamp() {
    SYSTEMTIME t;
    GetLocalTime(&t);  // one reading for all three fields
    wchar_t buf[16];
    swprintf(buf, 16, L"[%02u:%02u:%02u] ", unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond));
    return buf;
}

// Log and LogBold write black, LogB and FLogB blue, FLogR red, FLogG green; the F forms run Format
// first and so can throw on a bad template, and Slog and SlogF set the status text without a time
// stamp.
void Log(const std::wstring& text) { WriteLine(text, clLogBlack, false); }
void LogBold(const std::wstring& text) { WriteLine(text, clLogBlack, true); }
void LogB(const std::wstring& text) { WriteLine(text, clLogBlue, false); }
void FLogB(const std::wstring& fmt, const TVarRecArray& args) { WriteLine(Format(fmt, args), clLogBlue, false); }
void FLogR(const std::wstring& fmt, const TVarRecArray& args) { WriteLine(Format(fmt, args), clLogRed, false); }
void FLogG(const std::wstring& fmt, const TVarRecArray& args) { WriteLine(Format(fmt, args), clLogGreen, false); }
void FLogBold(const std::wstring& fmt, const TVarRecArray& args) { WriteLine(Format(fmt, args), clLogBlack, true); }
void Slog(const std::wstring& text) { SetStatus(text); }
void SlogF(const std::wstring& fmt, const TVarRecArray& args) { SetStatus(Format(fmt, args)); }

std::wstring SysErrorMessage(DWORD code) {
    wchar_t* buf = nullptr;
    // The system allocates the text; it is freed with LocalFree whenever a buffer came back.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring s;
    if (n && buf) s.assign(buf, n);
    if (buf) LocalFree(buf);
    // Trailing blanks, line breaks and dots are cut, so "Access is denied.\r\n" becomes "Access is
    // denied"; nothing left gives "Unknown error".
    while (!s.empty() && (s.back() == L' ' || s.back() == L'\t' || s.back() == L'\r' || s.back() == L'\n' ||
                          s.back() == L'.'))
        s.pop_back();
    if (s.empty()) s = L"Unknown error";
    return s;
}

std::wstring LogText(const std::wstring& s) {
    // Texts up to kLogTextMax characters pass unchanged; longer ones keep kLogTextMax, one less
    // when that would split a surrogate pair, and get "..." appended.
    if (s.size() <= kLogTextMax) return s;
    size_t n = kLogTextMax;
    if (IS_HIGH_SURROGATE(s[n - 1])) --n;  // never half a character
    return s.substr(0, n) + L"...";
}

std::string LogText(const std::string& s) {
    // The narrow form cuts at kLogTextMax bytes without looking at character boundaries.
    if (s.size() <= kLogTextMax) return s;
    return s.substr(0, kLogTextMax) + "...";
}

// Works on its own copy of the arguments; only string arguments are shortened, all others pass as
// they are.
TVarRecArray LogTexts(TVarRecArray args) {
    for (TVarRec& a : args) {
        if (auto* w = std::get_if<std::wstring>(&a.v))
            *w = LogText(*w);
        else if (auto* n = std::get_if<std::string>(&a.v))
            *n = LogText(*n);
    }
    return args;
}
