#include "RTL.h"

#include <windows.h>

wchar_t windir[260];
wchar_t winsysdir[260];

namespace {

struct TDirsInit {
    TDirsInit() {
        windir[0] = 0;
        winsysdir[0] = 0;
        const UINT n = GetWindowsDirectoryW(windir, 260);
        if (n == 0 || n >= 260) windir[0] = 0;
        const UINT m = GetSystemDirectoryW(winsysdir, 260);
        if (m == 0 || m >= 260) winsysdir[0] = 0;
    }
} g_DirsInit;

bool StartsWithI(const std::wstring& s, const std::wstring& prefix) {
    if (prefix.empty() || s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (upcaseW(s[i]) != upcaseW(prefix[i])) return false;
    return true;
}

}  // namespace

wchar_t upcaseW(wchar_t c) { return (c >= L'a' && c <= L'z') ? wchar_t(c - L'a' + L'A') : c; }

std::wstring UpperAsciiW(const std::wstring& s) {
    std::wstring r(s);
    for (auto& c : r) c = upcaseW(c);
    return r;
}

std::string UpperAscii(const std::string& s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return r;
}

int strcmpiW(const wchar_t* a, const wchar_t* b) {
    for (;; ++a, ++b) {
        const wchar_t x = upcaseW(*a), y = upcaseW(*b);
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

std::wstring DecodeModuleNameWith(const wchar_t* inbuf, const std::wstring& winDir, const std::wstring& sysDir) {
    if (!inbuf) return L"";
    const std::wstring path(inbuf);
    std::wstring out;
    if (StartsWithI(path, L"\\??\\"))
        out = path.substr(4);
    else if (StartsWithI(path, L"\\SystemRoot\\"))
        out = winDir + L"\\" + path.substr(12);
    else if (StartsWithI(path, L"System32\\"))
        out = sysDir + L"\\" + path.substr(9);
    else if (StartsWithI(path, L"System\\"))
        out = sysDir + L"\\" + path.substr(7);
    // The Windows directory without its drive ("\Windows"); an empty or
    // drive-only directory gives no prefix, which would match every path.
    else if (winDir.size() > 2 && StartsWithI(path, winDir.substr(2)))
        out = winDir + path.substr(winDir.size() - 2);
    else
        out = path;
    if (out.size() > 259) out.resize(259);
    return out;
}

std::wstring DecodeModuleName(const wchar_t* inbuf) { return DecodeModuleNameWith(inbuf, windir, winsysdir); }
