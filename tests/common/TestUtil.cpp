#include "TestUtil.h"

std::wstring TestBinDir() {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
    std::wstring p(buf, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

std::wstring BinPath(const std::wstring& fileName) { return TestBinDir() + fileName; }
