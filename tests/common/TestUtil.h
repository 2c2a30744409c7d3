// Helpers shared by the tests.
#pragma once

#include <windows.h>

#include <string>

// Folder of the running test program (the build's bin folder, where the
// server, the target programs and the fixture DLLs are too), with a trailing
// backslash.
std::wstring TestBinDir();
std::wstring BinPath(const std::wstring& fileName);
