// 64-bit server: stub.
#include <windows.h>
#include <cstdio>

int main() {
    SetConsoleTitleW(L"Kestrovan64 - x64 Server [KVR]");
    return 0;
}
