// Program block: stub window until the main form exists.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    MessageBoxW(nullptr, L"Kestrovan64", L"Kestrovan64", MB_OK);
    return 0;
}
