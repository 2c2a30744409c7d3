// Program block of Kestrovan64: the application, the main form and the
// message loop. The units' state (the process list among it) comes into
// being with their static initialisation, before this runs.
#include "mPelmor.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    Application.Title = L"Kestrovan64";
    Application.Initialize();
    SetWindowTextW(Application.Handle, Application.Title.c_str());
    // The form's own window carries the task-bar button.
    new TfrmMain();
    if (!Application.Terminated) frmMain->Show();
    Application.Run();
    return 0;
}
