// The Windows and system directories and the conversion of the NT-style
// paths that Windows reports for modules into drive-letter paths.
#pragma once

#include <string>

// Filled when the program starts; empty when the system call fails.
extern wchar_t windir[260];     // as C:\Windows
extern wchar_t winsysdir[260];  // as C:\Windows\system32

// a to z upper-cased; every other character unchanged.
wchar_t upcaseW(wchar_t c);
// -1, 0 or 1 after upcaseW of both sides.
int strcmpiW(const wchar_t* a, const wchar_t* b);
// Whole texts upper-cased the same way (a to z only), as the name look-ups
// compare them.
std::wstring UpperAsciiW(const std::wstring& s);
std::string UpperAscii(const std::string& s);

// The path in drive-letter form (at most 259 characters): "\??\",
// "\SystemRoot\", "System32\", "System\" and the Windows directory without
// its drive are replaced; any other path comes back unchanged.
std::wstring DecodeModuleName(const wchar_t* inbuf);
// The same with the two directories given.
std::wstring DecodeModuleNameWith(const wchar_t* inbuf, const std::wstring& winDir, const std::wstring& sysDir);
