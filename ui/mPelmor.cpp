/*
 * Builds and runs the program's main window: a tab control whose pages show processes and modules,
 * hooks, the log and the global options, all fed from process, module and hook lists held outside
 * the form. The constructor registers the window class and creates the window with this object as
 * its creation parameter, so FormWndProc routes every later message to WndProc; it then builds the
 * controls and runs FormCreate, which loads the settings file into the globals and controls and
 * fills the process list. Selecting a process runs a module-listing worker, and a scan runs a hook
 * worker; in both cases the window thread pumps messages with the controls locked (g_bLocked, and
 * g_bScanning for scans) and fills a list view once the worker ends. The form is also the log sink
 * and the target for the server's message boxes, and closing it saves the settings and ends the
 * process.
 */
#include "mPelmor.h"

#include "Varnholde.h"
#include "gClasses.h"
#include "mVersion.h"
#include "uSettings.h"
#include "uTHookList.h"
#include "uTModList.h"
#include "uViews.h"

#include <commdlg.h>
#include <richedit.h>
#include <windowsx.h>

#include <algorithm>

// Set by the constructor and cleared by the destructor; ServerBox tests it to decide whether the
// form's error box or an ownerless box is used.
TfrmMain* frmMain = nullptr;
// Created in FormCreate from the executable's path with ".ini" in place of its extension, and
// deleted by the destructor.
TIniFile* g_IniFile = nullptr;

namespace {

const wchar_t* const kFormClass = L"TfrmMain";
// Prefix of the window title; FormCreate appends the operating system version string to it.
const wchar_t* const kCaption = L"Kestrovan64 BETA 0.1 |";
const wchar_t* const kStartError = L"[Kestrovan] Error";
// Client-area size the layout is designed for; the constructor grows it to an outer window size
// with AdjustWindowRectEx.
constexpr int kDesignW = 906, kDesignH = 491;
// Page size passed to each of the four AddPage calls.
constexpr int kPageW = 890, kPageH = 430;

// Routes raw window messages to the TfrmMain that owns the window, using the pointer stored in the
// window's user data.
LRESULT CALLBACK FormWndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* f = reinterpret_cast<TfrmMain*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    // The creation parameter is the TfrmMain passed by the constructor, stored here so every later
    // message finds it. Messages that come before WM_NCCREATE, and any after the destructor clears
    // the user data, fall through to DefWindowProcW.
    if (msg == WM_NCCREATE) {
        f = static_cast<TfrmMain*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
        SetWindowLongPtrW(h, GWLP_USERDATA, (LONG_PTR)f);
        f->Handle = h;
    }
    if (f && f->Handle) return f->WndProc(msg, w, l);
    return DefWindowProcW(h, msg, w, l);
}

// Registers the window class once per process; the static flag makes later forms skip the call.
void RegisterFormClass() {
    static bool done = false;
    if (done) return;
    done = true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = FormWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    if (!wc.hIcon) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.lpszClassName = kFormClass;
    RegisterClassExW(&wc);
}

// The button glyphs: drawn once into 16 by 16 icons.
HICON MakeGlyph(bool retry) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP colour = CreateCompatibleBitmap(screen, 16, 16);
    HBITMAP mask = CreateBitmap(16, 16, 1, 1, nullptr);
    ReleaseDC(nullptr, screen);
    // Draws the same shape into either bitmap: the colour pass paints it on black, and the mask
    // pass paints it black on white, so the mask is white (transparent) everywhere the colour
    // bitmap is black.
    auto draw = [&](HBITMAP bmp, COLORREF bg, COLORREF fg) {
        HGDIOBJ old = SelectObject(dc, bmp);
        RECT r{0, 0, 16, 16};
        HBRUSH b = CreateSolidBrush(bg);
        FillRect(dc, &r, b);
        DeleteObject(b);
        HPEN pen = CreatePen(PS_SOLID, 2, fg);
        HBRUSH fill = CreateSolidBrush(fg);
        HGDIOBJ op = SelectObject(dc, pen), ob = SelectObject(dc, fill);
        if (retry) {
            // A circular arrow.
            Arc(dc, 2, 2, 14, 14, 14, 8, 8, 2);
            POINT tip[3] = {{6, 0}, {11, 3}, {6, 6}};
            Polygon(dc, tip, 3);
        } else {
            // A magnifying glass.
            SelectObject(dc, GetStockObject(NULL_BRUSH));
            Ellipse(dc, 1, 1, 10, 10);
            HPEN thick = CreatePen(PS_SOLID, 3, fg);
            SelectObject(dc, thick);
            MoveToEx(dc, 9, 9, nullptr);
            LineTo(dc, 14, 14);
            SelectObject(dc, pen);
            DeleteObject(thick);
        }
        // Puts the original pen and brush back before deleting the created ones, because GDI
        // objects still selected into a DC cannot be deleted.
        SelectObject(dc, op);
        SelectObject(dc, ob);
        DeleteObject(pen);
        DeleteObject(fill);
        SelectObject(dc, old);
    };
    draw(colour, RGB(0, 0, 0), retry ? RGB(0, 128, 0) : RGB(0, 0, 160));
    draw(mask, RGB(255, 255, 255), RGB(0, 0, 0));
    // fIcon is TRUE, so the result is an icon and not a cursor; CreateIconIndirect copies both
    // bitmaps, which is why they are deleted straight after.
    ICONINFO ii{TRUE, 0, 0, mask, colour};
    HICON icon = CreateIconIndirect(&ii);
    DeleteObject(colour);
    DeleteObject(mask);
    DeleteDC(dc);
    return icon;
}

// Puts s on the clipboard as Unicode text and gives up silently if the clipboard cannot be opened.
void SetClipboardText(HWND owner, const std::wstring& s) {
    if (!OpenClipboard(owner)) return;
    EmptyClipboard();
    // The size includes the terminating null; for example, 3 characters take (3 + 1) * 2 = 8
    // bytes.
    size_t bytes = (s.size() + 1) * sizeof(wchar_t);
    if (HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        if (void* p = GlobalLock(g)) {
            memcpy(p, s.c_str(), bytes);
            GlobalUnlock(g);
            // A successful SetClipboardData hands the memory to the clipboard, so it is freed here
            // only when that call fails.
            if (!SetClipboardData(CF_UNICODETEXT, g)) GlobalFree(g);
        } else {
            GlobalFree(g);
        }
    }
    CloseClipboard();
}

// The server client's boxes (its restart failure among them) go through the
// form's error box; a worker's box is shown by the window thread.
void ServerBox(const std::wstring& text, const std::wstring& caption) {
    auto show = [&] {
        if (frmMain)
            frmMain->ShowError(text, caption);
        else
            MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR);
    };
    if (IsMainThread())
        show();
    else
        Synchronize(show);
}

}  // namespace

// Waits up to Milliseconds while still dispatching window messages, waking early for input or the
// sync event. It returns once the time is used up, when the wait times out, or when the
// application is terminating; a value of zero or less returns at once.
void Delay(int32_t Milliseconds) {
    HANDLE sync = SyncEvent();
    // The end time is computed once and the remaining time is recomputed after each wake, so time
    // spent in ProcessMessages counts. For example, Delay(15) woken after 5 ms waits again for 10
    // ms; the unsigned subtraction also holds across a tick-counter wrap.
    DWORD finish = GetTickCount() + DWORD(Milliseconds);
    while (Milliseconds > 0) {
        DWORD r = MsgWaitForMultipleObjects(1, &sync, FALSE, DWORD(Milliseconds), QS_ALLINPUT);
        if (r == WAIT_TIMEOUT) break;
        Application.ProcessMessages();
        if (Application.Terminated) break;
        // Once the end time has passed the difference turns negative as int32_t, and the loop
        // ends.
        Milliseconds = int32_t(finish - GetTickCount());
    }
}

// ---------------------------------------------------------------------------

std::wstring ChangeFileExt(const std::wstring& path, const std::wstring& ext) {
    size_t sep = path.find_last_of(L"\\/:");
    size_t dot = path.find_last_of(L'.');
    if (dot == std::wstring::npos || (sep != std::wstring::npos && dot < sep)) return path + ext;
    return path.substr(0, dot) + ext;
}

// Returns the file's fixed version as "major.minor.build.revision", or an empty string when the
// file has no version resource or any query fails. A name that is empty or only whitespace means
// the running program.
std::wstring GetFileVersion(const std::wstring& fileName) {
    std::wstring name = fileName;
    size_t a = name.find_first_not_of(L" \t\r\n");
    std::wstring path = a == std::wstring::npos ? ProgramPath() : name;
    DWORD dummy = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &dummy);
    if (size == 0) return L"";
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return L"";
    VS_FIXEDFILEINFO* fi = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block.data(), L"\\", (void**)&fi, &len) || !fi || len < sizeof(VS_FIXEDFILEINFO))
        return L"";
    return std::to_wstring(HIWORD(fi->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(fi->dwFileVersionMS)) +
           L"." + std::to_wstring(HIWORD(fi->dwFileVersionLS)) + L"." +
           std::to_wstring(LOWORD(fi->dwFileVersionLS));
}

// ---------------------------------------------------------------------------

void TModScanThread::Execute() {
    // The flag ends the window's wait on every way out; a failure of the
    // listers ends the worker without a report.
    try {
        // Modules are listed before mappings; a process without a module list makes the worker end
        // with nothing gathered. The thread object is passed to both listers.
        if (aProc && aProc->ModList) {
            aProc->ModList->GetModules(aProc, this);
            aProc->ModList->GetMappings(aProc, this);
        }
    } catch (...) {
    }
    // lvProcessesSelectItem waits for this flag and not for the thread handle alone, so it has to
    // be set after the listers return and also after a caught exception.
    Terminate();
}

// ---------------------------------------------------------------------------

TfrmMain::TfrmMain() {
    // Set first, so ServerBox and every other user of the global reach this form during the rest
    // of construction.
    frmMain = this;
    if (!Application.Handle) Application.Initialize();
    // FormClose ends the process through this callback.
    ExitProc = [](UINT code) { ExitProcess(code); };
    ShowError = [this](const std::wstring& text, const std::wstring& caption) {
        // Modal to the window once it is shown, so no handler of it runs
        // behind the box; the start-up boxes come before and have no owner.
        HWND owner = Handle && IsWindowVisible(Handle) ? Handle : nullptr;
        MessageBoxW(owner, text.c_str(), caption.c_str(), MB_ICONERROR);
    };
    // Asks for the dump's target file with the save dialog, starting from fileName, and writes the
    // chosen path back. It returns false when the dialog is cancelled or fails.
    AskDumpFile = [this](std::wstring& fileName, const std::wstring& pattern) {
        // The filter needs a description, a null, a pattern and a closing double null; the pushed
        // nulls plus the null c_str adds at the end supply these.
        std::wstring filter = L"Module image (" + pattern + L")";
        filter.push_back(L'\0');
        filter += pattern;
        filter.push_back(L'\0');
        std::vector<wchar_t> buf(32768, L'\0');
        // The buffer holds 32768 characters, and the suggested name is cut so that at least one
        // null stays at the end.
        fileName.copy(buf.data(), std::min(fileName.size(), buf.size() - 1));
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = Handle;
        ofn.lpstrFilter = filter.c_str();
        ofn.lpstrFile = buf.data();
        ofn.nMaxFile = DWORD(buf.size());
        ofn.lpstrInitialDir = sdDumpModuleInitialDir.c_str();
        ofn.lpstrTitle = L"Kestrovan64 - Dump Module";
        ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_ENABLESIZING | OFN_EXPLORER | OFN_HIDEREADONLY;
        if (!GetSaveFileNameW(&ofn)) return false;
        fileName = buf.data();
        // The dialog's folder is offered next time.
        sdDumpModuleInitialDir = fileName.substr(0, fileName.find_last_of(L"\\/") + 1);
        return true;
    };
    // The server's message boxes go through ServerBox from here on, until the destructor removes
    // it.
    SetServerMessageBox(&ServerBox);
    RegisterFormClass();
    FFont = MakeFont(L"Tahoma", -11);
    FBoldRowFont = MakeFont(L"Tahoma", -11, true);
    FProcFont = MakeFont(L"Tahoma", -13, true);
    FBoldLabelFont = MakeFont(L"Tahoma", -11, true);
    FLinkFont = MakeFont(L"Tahoma", -11, false, true);
    FLogFont = MakeFont(L"Tahoma", -11, false, false, ANSI_CHARSET);
    FFormBrush = CreateSolidBrush(RGB(166, 202, 240));
    // The icons are built before CreateControls, which attaches them to the buttons.
    FRetryIcon = MakeGlyph(true);
    FScanIcon = MakeGlyph(false);
    FUnknownIcon = CopyIcon(LoadIconW(nullptr, IDI_APPLICATION));

    // AdjustWindowRectEx turns the design client size into an outer size for this frame style, so
    // the client area starts at kDesignW by kDesignH.
    RECT r{0, 0, kDesignW, kDesignH};
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT);
    // this is the creation parameter, and FormWndProc stores it during WM_NCCREATE, so Handle is
    // set before CreateWindowExW returns.
    CreateWindowExW(WS_EX_CONTROLPARENT | WS_EX_APPWINDOW, kFormClass, kCaption,
                    WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left,
                    r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    // Controls are created as children of Handle and FormCreate sets their states, so both must
    // come after the window exists and in this order.
    CreateControls();
    FormCreate();
}

TfrmMain::~TfrmMain() {
    // The log sink and the server box are detached first, so no later log line or server box
    // reaches a form that is being torn down.
    if (GetLogSink() == this) SetLogSink(nullptr);
    SetServerMessageBox(nullptr);
    for (HWND link : CreditLinks) RemovePropW(link, L"KvHand");
    if (Handle) {
        // The user data is cleared before DestroyWindow, so the messages sent during destruction
        // go to DefWindowProcW and not to this half-destroyed object.
        SetWindowLongPtrW(Handle, GWLP_USERDATA, 0);
        DestroyWindow(Handle);
    }
    Handle = nullptr;
    // Fonts, the brush and the icons are freed only after the window and its children are gone,
    // because the controls used them until then.
    for (HGDIOBJ o : {(HGDIOBJ)FFont, (HGDIOBJ)FBoldRowFont, (HGDIOBJ)FProcFont, (HGDIOBJ)FBoldLabelFont,
                      (HGDIOBJ)FLinkFont, (HGDIOBJ)FLogFont, (HGDIOBJ)FFormBrush})
        if (o) DeleteObject(o);
    for (HICON i : {FRetryIcon, FScanIcon, FUnknownIcon})
        if (i) DestroyIcon(i);
    if (frmMain == this) frmMain = nullptr;
    // The settings file object is owned by the form even though it is a global.
    delete g_IniFile;
    g_IniFile = nullptr;
}

// Centres the window on the primary screen and shows it. A window larger than the screen gets a
// negative position, with its overflow split evenly on both sides.
void TfrmMain::Show() {
    // Centred on the screen when first shown, whatever "Left" and "Top" said.
    RECT r;
    GetWindowRect(Handle, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    SetWindowPos(Handle, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(Handle, SW_SHOW);
    UpdateWindow(Handle);
}

// Reads the current window title. The buffer has room for the terminator, and the string is cut to
// the length actually copied, so a failed read (0) gives an empty string.
std::wstring TfrmMain::Caption() const {
    int n = GetWindowTextLengthW(Handle);
    std::wstring s(size_t(n) + 1, L'\0');
    n = GetWindowTextW(Handle, s.data(), n + 1);
    s.resize(size_t(std::max(n, 0)));
    return s;
}

// Builds the tab control, its four pages, the hidden progress bar and the status bar, then fills
// each page and opens the first.
void TfrmMain::CreateControls() {
    // Client is the layout container for the form's own client area; controls added to it are laid
    // out on the design size and moved by their anchors in WM_SIZE.
    Client.Handle = Handle;
    Client.DesignWidth = kDesignW;
    Client.DesignHeight = kDesignH;
    Client.Background = FFormBrush;
    Client.Font = FFont;

    Client.Add(pgMain, WC_TABCONTROLW, L"", WS_VISIBLE | WS_TABSTOP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
               WS_EX_CONTROLPARENT, {0, 8, 898, 458}, akAll);
    for (TContainer* p : {&tsProcesses, &tsHooks, &tsLog, &tsOptions}) {
        p->Font = FFont;
        p->Background = GetSysColorBrush(COLOR_BTNFACE);
    }
    pgMain.AddPage(tsProcesses, L"Processes/Modules", kPageW, kPageH);
    pgMain.AddPage(tsHooks, L"Hooks", kPageW, kPageH);
    pgMain.AddPage(tsLog, L"Log", kPageW, kPageH);
    pgMain.AddPage(tsOptions, L"Global Options", kPageW, kPageH);

    // Never shown: the progress operations of the sink act on it all the same.
    Client.Add(pgBar, PROGRESS_CLASSW, L"", PBS_SMOOTH, 0, {796, 417, 13, 26}, akLeft | akRight | akBottom);
    SendMessageW(pgBar.Handle, PBM_SETBARCOLOR, 0, RGB(255, 0, 0));
    // Each StepIt advances the bar by 10.
    SendMessageW(pgBar.Handle, PBM_SETSTEP, 10, 0);

    sbStatus.Owner = &Client;
    sbStatus.Id = TContainer::NextId();
    // The status bar is created directly rather than through Add: it places itself along the
    // bottom edge when it gets WM_SIZE instead of following a design rectangle.
    sbStatus.Handle = CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0, 0,
                                      Handle, (HMENU)(INT_PTR)sbStatus.Id, GetModuleHandleW(nullptr), nullptr);
    SendMessageW(sbStatus.Handle, WM_SETFONT, (WPARAM)FFont, FALSE);
    SendMessageW(sbStatus.Handle, SB_SETMINHEIGHT, 19, 0);
    // One part whose right edge is -1, so the single part reaches the right side of the bar.
    int parts[1] = {-1};
    SendMessageW(sbStatus.Handle, SB_SETPARTS, 1, (LPARAM)parts);
    sbStatus.SetSimpleText(L"Idle.");
    // Makes the status bar fit the form's current width; WndProc repeats this on every resize.
    SendMessageW(sbStatus.Handle, WM_SIZE, 0, 0);

    CreateProcessesPage();
    CreateHooksPage();
    CreateLogPage();
    CreateOptionsPage();
    pgMain.SetActivePage(0);
}

// Lays out the processes page: the process list on the left, the selected process's label and
// module list on the right, the filter boxes, the buttons, and the module context menu.
void TfrmMain::CreateProcessesPage() {
    TContainer& p = tsProcesses;
    // LVS_SHAREIMAGELISTS means a list view never destroys an image list it is given, so
    // btRefreshProcsClick frees the old process icon list itself.
    const DWORD lvStyle = WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_SHAREIMAGELISTS;
    p.Add(lvProcesses, WC_LISTVIEWW, L"", lvStyle | LVS_SINGLESEL, WS_EX_CLIENTEDGE, {2, 3, 223, 379},
          akLeft | akTop | akBottom);
    ListView_SetExtendedListViewStyle(lvProcesses.Handle, LVS_EX_FULLROWSELECT | LVS_EX_FLATSB);
    lvProcesses.AddColumn(L"PID", 70, 60);
    lvProcesses.AddColumn(L"Image", 145, 145);

    p.Add(lbProc, L"STATIC", L"<>", WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, 0, {232, 3, 655, 20},
          akLeft | akTop | akRight);
    SendMessageW(lbProc.Handle, WM_SETFONT, (WPARAM)FProcFont, FALSE);

    p.Add(lvModules, WC_LISTVIEWW, L"", lvStyle, WS_EX_CLIENTEDGE, {231, 24, 655, 358}, akAll);
    ListView_SetExtendedListViewStyle(lvModules.Handle,
                                      LVS_EX_FULLROWSELECT | LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES);
    lvModules.AddColumn(L"Module/Object", 120);
    lvModules.AddColumn(L"Object Base", 160);
    lvModules.AddColumn(L"Object Size", 160);
    lvModules.AddColumn(L"Path", 900);

    const DWORD cbStyle = WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
    p.Add(cbVirtual, L"BUTTON", L"Show virtual ms-api* dlls", cbStyle, 0, {231, 388, 146, 17}, akLeft | akBottom);
    // Never visible; its state only comes from the settings file.
    p.Add(cbInjection, L"BUTTON", L"Find Code Injections", (cbStyle & ~WS_VISIBLE) | WS_DISABLED, 0,
          {383, 388, 146, 17}, akLeft | akBottom);
    p.Add(btRefreshProcs, L"BUTTON", L"&Refresh Processlist", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0,
          {96, 397, 129, 30}, akLeft | akBottom);
    btRefreshProcs.SetIcon(FRetryIcon);
    // Created disabled; LockControls and UnlockControls change its state later.
    p.Add(btScan, L"BUTTON", L"&Scan this Process", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | WS_DISABLED, 0,
          {686, 397, 129, 30}, akLeft | akBottom);
    btScan.SetIcon(FScanIcon);
    p.Add(cbShowFile, L"BUTTON", L"Show regular mapped files", cbStyle, 0, {231, 410, 146, 17}, akLeft | akBottom);
    cbShowFile.SetChecked(true);
    p.Add(cbExecutable, L"BUTTON", L"Show all executable regions", cbStyle, 0, {383, 410, 162, 17},
          akLeft | akBottom);
    cbExecutable.SetChecked(true);
    p.Add(imgUnknown, L"STATIC", L"", SS_ICON, 0, {848, 365, 25, 17}, 0);
    SendMessageW(imgUnknown.Handle, STM_SETICON, (WPARAM)FUnknownIcon, 0);

    // The ids returned by Add are kept and compared against the menu's result in
    // lvModulesContextPopup.
    RefreshModulelist1 = ppModules.Add(L"Refresh Modulelist");
    CopyLines1 = ppModules.Add(L"Copy Full Path");
    CopyLines2 = ppModules.Add(L"Copy Line(s)");
    DumpModule1 = ppModules.Add(L"Dump Module");
    Check1 = ppModules.Add(L"Check");
    Uncheck1 = ppModules.Add(L"Uncheck");
}

// Lays out the hooks page: an owner-data list that reads its rows from HookRows, the filter group
// with its four boxes, and the copy menu.
void TfrmMain::CreateHooksPage() {
    TContainer& p = tsHooks;
    p.Add(lvHooks, WC_LISTVIEWW, L"", WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_OWNERDATA,
          WS_EX_CLIENTEDGE, {3, 3, 884, 360}, akAll);
    // The control keeps no text of its own and asks for each cell as it draws. A row with no hook
    // returns a reference to a static empty string, because a reference to a temporary would
    // dangle.
    lvHooks.RowText = [this](int row, int column) -> const std::wstring& {
        static const std::wstring none;
        const THook* h = HookRows.Hook(row);
        return h ? HookColumnText(*h, column) : none;
    };
    // The hook's address serves as the row's data, the same role the item lParam plays in the
    // other lists.
    lvHooks.RowData = [this](int row) { return LPARAM(HookRows.Hook(row)); };
    ListView_SetExtendedListViewStyle(lvHooks.Handle, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    lvHooks.AddColumn(L"Hooked/Modified Object", 220);
    lvHooks.AddColumn(L"Hook Redirection/Info", 220);
    lvHooks.AddColumn(L"Type of Hook", 120);
    lvHooks.AddColumn(L"Original Instruction / Bytes", 150);
    lvHooks.AddColumn(L"New Instruction / Bytes", 150);

    // The group box goes below its boxes: they are made first.
    gpFilter.Owner = &p;
    gpFilter.Design = {3, 369, 884, 58};
    gpFilter.Anchors = akLeft | akRight | akBottom;
    const DWORD cbStyle = WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
    p.Add(cbPatches, L"BUTTON", L"Patches (Detour, Inline,...)", cbStyle, 0, {18, 15, 206, 17}, akLeft | akTop,
          &gpFilter);
    p.Add(cbRelocs, L"BUTTON", L"Relocation Hooks", cbStyle, 0, {18, 38, 206, 17}, akLeft | akTop, &gpFilter);
    p.Add(cbHW, L"BUTTON", L"Hardware Breakpoints", cbStyle, 0, {230, 16, 129, 17}, akLeft | akTop, &gpFilter);
    p.Add(cbTables, L"BUTTON", L"Import/Export  Tables (IAT, EAT)", cbStyle, 0, {230, 39, 190, 17},
          akLeft | akTop, &gpFilter);
    // All four hook kinds start checked; FormCreate then sets them from the loaded globals.
    for (TCheckBox* c : {&cbPatches, &cbRelocs, &cbHW, &cbTables}) c->SetChecked(true);
    p.Add(gpFilter, L"BUTTON", L"Filter", WS_VISIBLE | BS_GROUPBOX | WS_CLIPSIBLINGS, 0, gpFilter.Design,
          gpFilter.Anchors);

    // The only item of the hooks menu; lvHooksContextPopup compares its id.
    MenuItem1 = ppHooks.Add(L"Copy Line(s)");
}

void TfrmMain::CreateLogPage() {
    TContainer& p = tsLog;
    // A read-only rich edit control that receives every log line through AddLogLine.
    p.Add(memLog, MSFTEDIT_CLASS, L"",
          WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL |
              ES_AUTOHSCROLL | ES_DISABLENOSCROLL | ES_NOHIDESEL,
          WS_EX_CLIENTEDGE, {3, 3, 884, 393}, akAll);
    SendMessageW(memLog.Handle, WM_SETFONT, (WPARAM)FLogFont, FALSE);
    // Lifts the rich edit's default text limit, so a long log is not cut off.
    SendMessageW(memLog.Handle, EM_EXLIMITTEXT, 0, 0x7FFFFFFE);
    SendMessageW(memLog.Handle, EM_SETTARGETDEVICE, 0, 1);  // no word wrap
    p.Add(btClearLog, L"BUTTON", L"Clear log", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, {3, 402, 75, 25},
          akLeft | akBottom);
    p.Add(btCopytoClipBoard, L"BUTTON", L"Copy to Clipboard", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0,
          {84, 402, 109, 25}, akLeft | akBottom);
}

// Lays out the options page: the Fixes group with its two boxes and the patch-length spin edit,
// plus a credits panel of static labels.
void TfrmMain::CreateOptionsPage() {
    TContainer& p = tsOptions;
    gpOptions.Owner = &p;
    gpOptions.Design = {3, 3, 884, 86};
    gpOptions.Anchors = akLeft | akTop | akRight;
    const DWORD cbStyle = WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
    p.Add(cbCorDllMain, L"BUTTON", L"_CorDllMain dynamic export \"FIX\"", cbStyle, 0, {11, 16, 470, 17},
          akLeft | akTop, &gpOptions);
    p.Add(cbWritable, L"BUTTON", L"Scan writable code-sections", cbStyle, 0, {11, 32, 470, 17}, akLeft | akTop,
          &gpOptions);
    cbCorDllMain.SetChecked(true);
    cbWritable.SetChecked(true);
    // The spin edit before the label, which leaves blanks for it and is
    // clipped around it.
    seBytes.Create(p, {162, 52, 63, 22}, akLeft | akTop, &gpOptions, 7, 999, 20);
    p.Add(lbDiscard, L"STATIC", L"Discard Hooks with more than                          bytes.",
          WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX | WS_CLIPSIBLINGS, 0, {11, 61, 251, 13}, akLeft | akTop, &gpOptions);
    p.Add(gpOptions, L"BUTTON", L"Fixes", WS_VISIBLE | BS_GROUPBOX | WS_CLIPSIBLINGS, 0, gpOptions.Design,
          gpOptions.Anchors);

    pCredits.Font = FFont;
    pCredits.Background = GetSysColorBrush(COLOR_BTNFACE);
    pCredits.DesignWidth = 390;
    pCredits.DesignHeight = 332;
    // The credits panel is a container window of its own, with a 390 by 332 design size, inside
    // the options page.
    CreateContainerWindow(pCredits, p.Handle, {3, 95, 390, 332});
    // Changing the extended style later has no effect on the frame until SetWindowPos is called
    // with SWP_FRAMECHANGED.
    SetWindowLongPtrW(pCredits.Handle, GWL_EXSTYLE, GetWindowLongPtrW(pCredits.Handle, GWL_EXSTYLE) | WS_EX_STATICEDGE);
    SetWindowPos(pCredits.Handle, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    // SW_SHOWNA shows the panel without activating it.
    ShowWindow(pCredits.Handle, SW_SHOWNA);
    struct TLine {
        const wchar_t* text;
        TBounds b;
        HFONT font;
        bool link;
    };
    const TLine lines[] = {
        {L"Kestrovan64", {12, 12, 360, 20}, FProcFont, false},
        {L"Author:", {12, 44, 60, 14}, FBoldLabelFont, false},
        {L"The Kestrovan developers", {80, 44, 290, 14}, FFont, false},
        {L"Credits:", {12, 68, 60, 14}, FBoldLabelFont, false},
        {L"Everyone who sent in hooked samples,", {80, 68, 290, 14}, FFont, false},
        {L"false alarms and crash reports.", {80, 84, 290, 14}, FFont, false},
        {L"Kestrovan uses Capstone", {12, 280, 360, 14}, FFont, false},
        {L"http://www.capstone-engine.org", {12, 298, 200, 14}, FLinkFont, true},
    };
    // Each label is owned through a unique_ptr in CreditLabels, so it lives as long as the form
    // and not just for this loop.
    for (const TLine& l : lines) {
        auto lb = std::make_unique<TStaticText>();
        // Only link labels get SS_NOTIFY, so only they report clicks.
        pCredits.Add(*lb, L"STATIC", l.text, WS_VISIBLE | SS_LEFT | SS_NOPREFIX | (l.link ? SS_NOTIFY : 0), 0, l.b,
                     akLeft | akTop);
        SendMessageW(lb->Handle, WM_SETFONT, (WPARAM)l.font, FALSE);
        // Link handles are recorded for the blue text in WM_CTLCOLORSTATIC; the destructor removes
        // the KvHand property from each of them.
        if (l.link) {
            SetPropW(lb->Handle, L"KvHand", (HANDLE)1);
            CreditLinks.push_back(lb->Handle);
        }
        CreditLabels.push_back(std::move(lb));
    }
}

// ---------------------------------------------------------------------------
// Log sink

void TfrmMain::AddLogLine(const std::wstring& text, COLORREF colour, bool bold) {
    // Every log line uses the same face and size; only the colour and bold setting vary per line.
    memLog.AppendLine(text, colour, bold, L"MS Sans Serif", 8);
}

void TfrmMain::SetStatusText(const std::wstring& text) { sbStatus.SetSimpleText(text); }
// The progress calls act on pgBar, which is never shown.
void TfrmMain::SetProgressPosition(int32_t pos) { pgBar.SetPosition(pos); }
void TfrmMain::SetProgressMax(int32_t max) { pgBar.SetMax(max); }
void TfrmMain::StepProgress() { pgBar.StepIt(); }
// Returns the index of the icon in the process image list, which lvProcesses uses for the row's
// image.
int32_t TfrmMain::AddProcessIcon(HICON icon) { return imgProcs.AddIcon(icon); }

// ---------------------------------------------------------------------------
// Start-up and close

void TfrmMain::FormCreate() {
    // The sink is set before anything is logged below, so the start-up lines reach memLog.
    SetLogSink(this);
    bLockModScan = false;
    std::wstring exe = ProgramPath();
    // The dump dialog starts in the program's own folder until a dump is saved somewhere else.
    sdDumpModuleInitialDir = exe.substr(0, exe.find_last_of(L"\\/") + 1);
    g_IniPath = ChangeFileExt(exe, L".ini");
    delete g_IniFile;
    g_IniFile = new TIniFile(g_IniPath);

    RECT wr;
    GetWindowRect(Handle, &wr);
    // The window's current geometry goes into s before ReadPosition, so s keeps that geometry
    // wherever the file changes nothing.
    TSettings s;
    s.Left = wr.left;
    s.Top = wr.top;
    s.Width = wr.right - wr.left;
    s.Height = wr.bottom - wr.top;
    ReadPosition(*g_IniFile, s);
    // A size of nothing would lose the window: such a value is a bad one.
    if (s.Width <= 0) s.Width = wr.right - wr.left;
    if (s.Height <= 0) s.Height = wr.bottom - wr.top;
    // The loaded position is applied as it stands; Show later centres the window on the screen all
    // the same.
    SetWindowPos(Handle, nullptr, s.Left, s.Top, s.Width, s.Height, SWP_NOZORDER | SWP_NOACTIVATE);

    // The current globals go into s first and act as defaults, the file overrides them, and the
    // result is written back to the globals.
    OptionsFromGlobals(s);
    ReadOptions(*g_IniFile, s);
    OptionsToGlobals(s);

    // The controls mirror the loaded globals.
    cbShowFile.SetChecked(g_ShowFiles);
    cbInjection.SetChecked(g_FindInjections);
    cbExecutable.SetChecked(g_FindAllExec);
    cbVirtual.SetChecked(g_FindVirtual);
    cbRelocs.SetChecked(g_FindRelocHooks);
    cbPatches.SetChecked(g_FindPatches);
    cbTables.SetChecked(g_FindTables);
    cbHW.SetChecked(g_FindHWBP);
    seBytes.SetValue(g_iPatchLen);
    cbCorDllMain.SetChecked(g_CorDllMain);
    cbWritable.SetChecked(g_ScanWritable);
    // The option handlers return early until this is set, so a change notice raised while the
    // controls above are filled cannot copy half-updated controls back into the globals.
    g_OptionsLoaded = true;

    if (!GetVersions()) {
        ShowError(L"Only NT-Systems are supported", kStartError);
        Application.Terminate();
    }
    FLogB(L"Kestrovan is running on: %s", GA(g_sVersionString));
    // The title becomes kCaption followed by the operating system version.
    SetWindowTextW(Handle, (std::wstring(kCaption) + L" Running on " + g_sVersionString).c_str());
    FLogB(L"Current Version: %s", GA(GetFileVersion(ProgramPath())));
    // A refused privilege is reported but start-up goes on.
    if (!NTSetPrivilege(L"SeDebugPrivilege", true))
        ShowError(L"Cannot acquire debug privileges! Results may be unsatisfactory.", kStartError);
    // The server is started only when g_b64Bit is set, and FormClose stops it under the same test.
    if (g_b64Bit) StartServer();
    btRefreshProcsClick();
}

// Writes the window geometry and the options in the globals to the settings file. It returns false
// when there is no file object or the write fails; a failed write is reported with the error code
// and its text.
bool TfrmMain::SaveSettings() {
    if (!g_IniFile) return false;
    TSettings s;
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    RECT r;
    GetWindowRect(Handle, &r);
    // A minimised window has no useful rectangle: its restored one is kept.
    if (IsIconic(Handle) && GetWindowPlacement(Handle, &wp)) r = wp.rcNormalPosition;
    s.Left = r.left;
    s.Top = r.top;
    s.Width = r.right - r.left;
    s.Height = r.bottom - r.top;
    OptionsFromGlobals(s);
    DWORD err = 0;
    if (WriteSettings(*g_IniFile, s, err)) return true;
    ShowError(Format(L"Cannot write the settings file %s [%d: %s]",
                     GA(g_IniFile->FileName(), unsigned(err), SysErrorMessage(err))),
              L"Error");
    return false;
}

void TfrmMain::FormClose() {
    // FormClose is the only close path: WndProc handles WM_CLOSE here and never passes it on, and
    // ExitProc ends the process without destroying the window.
    imgProcs.Clear();
    // A settings file that cannot be written has been reported; the program
    // still ends.
    SaveSettings();
    if (g_b64Bit) StopServer();
    ExitProc(0);
}

// ---------------------------------------------------------------------------
// Process view

// The control goes first: it must ask for no row of a list about to go.
void TfrmMain::ClearHookView() {
    lvHooks.Clear();
    HookRows.Clear();
}

// Shows the process's hook list and returns the number of rows; with no process or no list it
// returns 0 and leaves the view as it is.
int TfrmMain::FillHookView(TProcess* p) {
    if (!p || !p->HookList) return 0;
    // Only the count goes to the control, so a flood of findings costs the
    // window thread no more than a few.
    HookRows.Assign(p->HookList);
    lvHooks.SetCount(HookRows.Count());
    return lvHooks.Count();
}

// Rebuilds the process list from scratch. Everything that points into the old process objects (the
// selection, module rows and hook rows) is dropped before GetProcesses replaces them.
void TfrmMain::btRefreshProcsClick() {
    g_SelectedProc = nullptr;
    lvModules.Clear();
    ClearHookView();
    lbProc.SetText(L"<>");
    lvProcesses.Clear();

    // A new image list is attached before the old one is destroyed, because the list view only
    // shares it.
    imgProcs.Clear();
    HIMAGELIST old = imgProcs.Handle;
    imgProcs.Handle = nullptr;
    imgProcs.Create(16, 16);
    SendMessageW(lvProcesses.Handle, LVM_SETIMAGELIST, LVSIL_SMALL, (LPARAM)imgProcs.Handle);
    if (old) ImageList_Destroy(old);
    // The generic icon is added first to the fresh list, and its index is kept in g_IndexMainIcon.
    g_IndexMainIcon = imgProcs.AddIcon(FUnknownIcon);

    if (g_ProcList) g_ProcList->GetProcesses();

    lvProcesses.BeginUpdate();
    if (g_ProcList)
        for (TProcess* p : *g_ProcList) {
            int i = lvProcesses.AddItem(ProcessCaption(p->PID), (LPARAM)p, p->IconIndex);
            lvProcesses.SetSubItem(i, 1, ProcessImageText(p->Name, g_b64Bit, p->b64));
        }
    // Column 0 is the PID column, so a refresh always comes back in PID order.
    SortColumnP = 0;
    SortProcesses();
    lvProcesses.EndUpdate();
}

// Lists the modules of a newly selected process. It ignores deselection and runs nothing while the
// controls are locked. The lock taken here is released by FillModuleView on success, or just below
// when the process cannot be used.
void TfrmMain::lvProcessesSelectItem(int item, bool selected) {
    if (!selected || g_bLocked) return;
    LockControls();
    lvModules.Clear();
    auto* p = reinterpret_cast<TProcess*>(lvProcesses.ItemData(item));
    if (!p || !p->IsAlive()) {
        Slog(L"Can't open process. Process alive?");
        UnlockControls();
        MessageBeep(MB_ICONHAND);
        return;
    }
    g_SelectedProc = p;
    lbProc.SetText(SelectedProcessText(p->PID, p->Name, p->b64));

    {
        // The block ends t's lifetime before FillModuleView runs.
        TModScanThread t(true);
        t.aProc = p;
        t.Start();
        // Wakes for the worker's end, its synchronous calls and window
        // messages; the window keeps painting meanwhile.
        HANDLE hs[2] = {t.Handle(), SyncEvent()};
        while (!t.Terminated()) {
            // MWMO_INPUTAVAILABLE also returns when input is already queued, so the wait does not
            // miss messages that arrived before it started; the flag is tested again after every
            // wake.
            MsgWaitForMultipleObjectsEx(2, hs, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            Application.ProcessMessages();
        }
        // The flag is set inside Execute: the thread still runs its end
        // (virtual calls on this object), so it must be over before the
        // object goes.
        t.WaitFor();
    }
    FillModuleView(p);
}

// Fills the module list from p's module list, showing only the rows that pass the four filter
// boxes. Each module steps the progress bar whether or not it is shown. It ends by sorting and
// releasing the lock taken by lvProcessesSelectItem.
void TfrmMain::FillModuleView(TProcess* p) {
    // Addresses are written with 16 digits for a 64-bit target.
    const bool digits16 = p->b64;
    lvModules.BeginUpdate();
    pgBar.SetPosition(0);
    pgBar.SetMax(p->ModList ? p->ModList->Count() : 0);
    TModuleFilter f;
    f.ShowFile = cbShowFile.Checked();
    f.Injection = cbInjection.Checked();
    f.Executable = cbExecutable.Checked();
    f.Virtual = cbVirtual.Checked();
    if (p->ModList)
        for (TModule* m : *p->ModList) {
            if (ModuleRowShown(m->ModState, f)) {
                int i = lvModules.AddItem(m->ModuleName, (LPARAM)m);
                lvModules.SetSubItem(i, 1, AddressCell(m->ModuleBase, digits16));
                lvModules.SetSubItem(i, 2, AddressCell(m->ModuleSize, digits16));
                lvModules.SetSubItem(i, 3, m->ModulePath);
                // The checkbox follows the module's state; each module starts with whatever check
                // ModuleInitiallyChecked gives it.
                if (ModuleInitiallyChecked(m->ModState)) lvModules.SetChecked(i, true);
            }
            pgBar.StepIt();
        }
    pgBar.SetPosition(0);
    // A count of zero logs nothing.
    int n = lvModules.Count();
    if (n > 0) {
        SlogF(L"Found %d modules.", GA(n));
        FLogB(L"Found %d modules.", GA(n));
    }
    lvModules.EndUpdate();
    // Column 1 is "Object Base", so fresh module lists sort by address.
    SortColumn = 1;
    SortModules();
    UnlockControls();
}

// Lists the modules of the selected process again; nothing happens when no process is selected.
void TfrmMain::RefreshModulelist1Click() {
    int i = lvProcesses.FirstSelected();
    if (i >= 0) lvProcessesSelectItem(i, true);
}

// Copies the four module filter boxes to the globals and relists the modules with the new filter;
// it is ignored until FormCreate has loaded the options.
void TfrmMain::cbModulesClick() {
    if (!g_OptionsLoaded) return;
    g_ShowFiles = cbShowFile.Checked();
    g_FindInjections = cbInjection.Checked();
    g_FindAllExec = cbExecutable.Checked();
    g_FindVirtual = cbVirtual.Checked();
    RefreshModulelist1Click();
}

// Disables the buttons and module filter boxes and raises g_bLocked, which the selection, scan and
// context-menu handlers check before they act.
void TfrmMain::LockControls() {
    g_bLocked = true;
    for (TControl* c : std::initializer_list<TControl*>{&btRefreshProcs, &btScan, &cbInjection, &cbShowFile,
                                                         &cbExecutable, &cbVirtual})
        c->SetEnabled(false);
}

void TfrmMain::UnlockControls() {
    g_bLocked = false;
    for (TControl* c : std::initializer_list<TControl*>{&btRefreshProcs, &btScan, &cbInjection, &cbShowFile,
                                                         &cbExecutable, &cbVirtual})
        c->SetEnabled(true);
}

// ---------------------------------------------------------------------------
// Module view

bool TfrmMain::ModuleFromRow(int item, TModule*& m) const {
    m = reinterpret_cast<TModule*>(lvModules.ItemData(item));
    return m != nullptr;
}

// Passes a checkbox change on to the module; when ModuleCheckChanged returns false, the box is
// cleared again.
void TfrmMain::lvModulesItemChecked(int item) {
    TModule* m;
    if (!ModuleFromRow(item, m)) return;
    if (!ModuleCheckChanged(*m, lvModules.Checked(item))) lvModules.SetChecked(item, false);
}

// Checks each selected, unchecked row whose module is discarded and puts back the module's
// backed-up state; rows whose backup is also modDiscard stay as they are.
void TfrmMain::Check1Click() {
    if (lvModules.SelCount() == 0) return;
    for (int i : lvModules.SelectedIndexes()) {
        TModule* m;
        if (!ModuleFromRow(i, m)) continue;
        if (!lvModules.Checked(i) && m->ModState == modDiscard && m->ModBackup != modDiscard) {
            lvModules.SetChecked(i, true);
            m->ModState = m->ModBackup;
        }
    }
}

// Unchecks each selected, checked row whose module is a linked or unlinked image and marks it
// modDiscard; other states are left alone.
void TfrmMain::Uncheck1Click() {
    if (lvModules.SelCount() == 0) return;
    for (int i : lvModules.SelectedIndexes()) {
        TModule* m;
        if (!ModuleFromRow(i, m)) continue;
        if (lvModules.Checked(i) && (m->ModState == modLinkedImage || m->ModState == modUnlinkedImage)) {
            lvModules.SetChecked(i, false);
            m->ModState = modDiscard;
        }
    }
}

// Vetoes every state change (selection and checkbox) on module rows while a hook scan runs;
// OnNotify turns false into TRUE for LVN_ITEMCHANGING, which cancels the change.
bool TfrmMain::lvModulesChanging(const NMLISTVIEW& nm) {
    return !(g_bScanning && (nm.uChanged & LVIF_STATE));
}

// While the controls are locked, any new selection is removed again at once.
void TfrmMain::lvModulesSelectItem(int, bool selected) {
    if (!selected || !g_bLocked) return;
    for (int i : lvModules.SelectedIndexes()) lvModules.SetSelected(i, false);
}

// Shows the module menu for the selection. Dumping is disabled when the first selected module is
// virtual, and an id that matches none of the items does nothing.
void TfrmMain::lvModulesContextPopup(POINT pt) {
    if (lvModules.SelCount() == 0 || g_bLocked) return;
    TModule* m;
    if (ModuleFromRow(lvModules.FirstSelected(), m)) ppModules.SetEnabled(DumpModule1, m->ModState != modVirtual);
    int id = ppModules.Popup(Handle, pt);
    if (id == RefreshModulelist1)
        RefreshModulelist1Click();
    else if (id == CopyLines1)
        CopyLines1Click();
    else if (id == CopyLines2)
        CopyLines2Click();
    else if (id == DumpModule1)
        DumpModule1Click();
    else if (id == Check1)
        Check1Click();
    else if (id == Uncheck1)
        Uncheck1Click();
}

// ---------------------------------------------------------------------------
// Row colours and sorting

namespace {
// Applies a row style during custom draw, changing only the colours the style marks as set.
// CDRF_NEWFONT tells the list view to use the selected font and colours for this row.
LRESULT ApplyRowStyle(NMLVCUSTOMDRAW& cd, const TRowStyle& s, HFONT normal, HFONT bold) {
    if (s.HasBackground) cd.clrTextBk = s.Background;
    if (s.HasText) cd.clrText = s.Text;
    SelectObject(cd.nmcd.hdc, s.Bold ? bold : normal);
    return CDRF_NEWFONT;
}
}  // namespace

LRESULT TfrmMain::lvProcesses2CustomDrawItem(NMLVCUSTOMDRAW& cd) {
    // Asking for item notifications at the paint stage is what makes the control send
    // CDDS_ITEMPREPAINT for each row.
    if (cd.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    if (cd.nmcd.dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
    auto* p = reinterpret_cast<TProcess*>(cd.nmcd.lItemlParam);
    if (!p) return CDRF_DODEFAULT;
    return ApplyRowStyle(cd, ProcessRowStyle(g_b64Bit, p->b64, p->bAccess), FFont, FBoldRowFont);
}

LRESULT TfrmMain::lvModulesCustomDrawItem(NMLVCUSTOMDRAW& cd) {
    if (cd.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    if (cd.nmcd.dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
    auto* m = reinterpret_cast<TModule*>(cd.nmcd.lItemlParam);
    if (!m) return CDRF_DODEFAULT;
    return ApplyRowStyle(cd, ModuleRowStyle(m->ModState, m->isMainMod), FFont, FBoldRowFont);
}

LRESULT TfrmMain::lvHooksCustomDrawItem(NMLVCUSTOMDRAW& cd) {
    if (cd.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    if (cd.nmcd.dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
    // An owner-data row carries no data: its finding is found by its place.
    THook* h = HookRows.Hook(int(cd.nmcd.dwItemSpec));
    if (!h) return CDRF_DODEFAULT;
    return ApplyRowStyle(cd, HookRowStyle(h->_Type), FFont, FBoldRowFont);
}

// Column 0 compares PIDs as numbers rather than as text, and a row without a process counts as PID
// 0; every other column compares its text, with the reverse flag handled by CompareSubItems.
int TfrmMain::lvProcessesCompare(LPARAM d1, const std::vector<std::wstring>& t1, LPARAM d2,
                                 const std::vector<std::wstring>& t2) const {
    if (SortColumnP != 0) return CompareSubItems(t1, t2, SortColumnP, SortReverseP);
    auto* p1 = reinterpret_cast<TProcess*>(d1);
    auto* p2 = reinterpret_cast<TProcess*>(d2);
    int r = ComparePIDs(p1 ? p1->PID : 0, p2 ? p2->PID : 0);
    return SortReverseP ? -r : r;
}

int TfrmMain::lvModulesCompare(const std::vector<std::wstring>& t1, const std::vector<std::wstring>& t2) const {
    return CompareSubItems(t1, t2, SortColumn, SortReverse);
}

// Compares the text two hooks show in the sorted column, and negates the result for a reversed
// sort.
int TfrmMain::lvHooksCompare(const THook& h1, const THook& h2) const {
    const int r = CompareViewText(HookColumnText(h1, SortColumnH), HookColumnText(h2, SortColumnH));
    return SortReverseH ? -r : r;
}

void TfrmMain::SortProcesses() {
    lvProcesses.Sort([this](LPARAM a, const auto& ta, LPARAM b, const auto& tb) {
        return lvProcessesCompare(a, ta, b, tb);
    });
}

void TfrmMain::SortModules() {
    lvModules.Sort([this](LPARAM, const auto& ta, LPARAM, const auto& tb) { return lvModulesCompare(ta, tb); });
}

void TfrmMain::SortHooks() {
    // The hook list is sorted in HookRows, and the result of that sort is handed to the owner-data
    // control, which holds no rows of its own.
    lvHooks.RowsMoved(HookRows.Sort([this](const THook& a, const THook& b) { return lvHooksCompare(a, b); }));
}

void TfrmMain::lvProcessesColumnClick(int column) {
    // SortColumnClicked updates the column and direction before the list is sorted again.
    SortColumnClicked(SortColumnP, SortReverseP, column);
    SortProcesses();
}

void TfrmMain::lvModulesColumnClick(int column) {
    SortColumnClicked(SortColumn, SortReverse, column);
    SortModules();
}

void TfrmMain::lvHooksColumnClick(int column) {
    SortColumnClicked(SortColumnH, SortReverseH, column);
    SortHooks();
}

// ---------------------------------------------------------------------------
// Hook scan and options

void THookScanThread::Execute() {
    // The flag ends the window's wait on every way out; a failure that
    // escapes the driver ends the worker without a report.
    try {
        // Patch and relocation hooks share the first switch, so either box turns it on.
        if (aProc) aProc->GetHooks(g_FindPatches || g_FindRelocHooks, g_FindTables, g_FindHWBP, this);
    } catch (...) {
    }
    Terminate();
}

// Scans the selected process for hooks on a worker, then fills the hooks page and switches to it.
// Nothing happens without a selected process or while the controls are locked.
void TfrmMain::btScanClick() {
    TProcess* p = g_SelectedProc;
    if (!p || g_bLocked) return;
    LockControls();
    // g_bScanning makes lvModulesChanging refuse module row changes until the scan is over.
    g_bScanning = true;
    // The scan frees the target's previous findings, which rows may show.
    ClearHookView();
    {
        THookScanThread t(true);
        t.aProc = p;
        t.Start();
        // The lock keeps a refresh (which would free p) out meanwhile; Delay
        // serves the workers' log lines as soon as they are queued.
        while (!t.Terminated()) Delay(15);
        // The flag is set inside Execute: the thread must be over before
        // its object goes.
        t.WaitFor();
    }
    // The row count comes from the control after the hook list was handed to it.
    const int n = FillHookView(p);
    const uint32_t ms = g_LastRunTime;
    SlogF(L"Done. %d Hooks found in %d ms.", GA(n, ms));
    FLogB(L"Done. %d Hooks found in %d ms.", GA(n, ms));
    UnlockControls();
    g_bScanning = false;
    // Page 1 is the Hooks tab.
    pgMain.SetActivePage(1);
}

// Copies the four hook filter boxes and the patch-length value to the globals; it is ignored until
// FormCreate has loaded the options. OnCommand also calls it for each edit change of seBytes.
void TfrmMain::cbRelocsClick() {
    if (!g_OptionsLoaded) return;
    g_FindRelocHooks = cbRelocs.Checked();
    g_FindPatches = cbPatches.Checked();
    g_FindTables = cbTables.Checked();
    g_FindHWBP = cbHW.Checked();
    g_iPatchLen = seBytes.Value();
}

void TfrmMain::cbKernelbaseClick() {
    if (!g_OptionsLoaded) return;
    g_CorDllMain = cbCorDllMain.Checked();
    g_ScanWritable = cbWritable.Checked();
}

void TfrmMain::lvHooksContextPopup(POINT pt) {
    if (lvHooks.SelCount() == 0) return;
    if (ppHooks.Popup(Handle, pt) == MenuItem1) MenuItem1Click();
}

// ---------------------------------------------------------------------------
// Log page, copies and dump

void TfrmMain::btClearLogClick() { memLog.Clear(); }

// Copies the log's current selection and beeps whether or not anything was selected.
void TfrmMain::btCopytoClipBoardClick() {
    memLog.CopySelection();
    MessageBeep(MB_ICONASTERISK);
}

// Copies the full path of the first selected module only.
void TfrmMain::CopyLines1Click() {
    TModule* m;
    int i = lvModules.FirstSelected();
    if (i >= 0 && ModuleFromRow(i, m)) SetClipboardText(Handle, m->ModulePath);
}

namespace {
// Collects the text of every column of each selected row, in the order SelectedIndexes gives.
std::vector<std::vector<std::wstring>> SelectedRowTexts(const TListView& lv) {
    std::vector<std::vector<std::wstring>> rows;
    int cols = lv.ColumnCount();
    for (int i : lv.SelectedIndexes()) {
        std::vector<std::wstring> r;
        for (int c = 0; c < cols; ++c) r.push_back(lv.ItemText(i, c));
        rows.push_back(std::move(r));
    }
    return rows;
}
}  // namespace

// The module rows are formatted by ModuleRowsText, and the hook rows by HookRowsText just below.
void TfrmMain::CopyLines2Click() {
    if (lvModules.SelCount() == 0) return;
    SetClipboardText(Handle, ModuleRowsText(SelectedRowTexts(lvModules)));
    MessageBeep(MB_ICONASTERISK);
}

void TfrmMain::MenuItem1Click() {
    if (lvHooks.SelCount() == 0) return;
    SetClipboardText(Handle, HookRowsText(SelectedRowTexts(lvHooks)));
    MessageBeep(MB_ICONASTERISK);
}

// Saves the selected module's memory image to a file the user picks.
void TfrmMain::DumpModule1Click() {
    TModule* m;
    int i = lvModules.FirstSelected();
    TProcess* p = g_SelectedProc;
    if (i < 0 || !p || !ModuleFromRow(i, m)) return;
    // A server box during the read and the save dialog both dispatch
    // messages, and a process refresh then frees p and m: what the dump
    // needs is taken now, and neither object is touched once the read began.
    const uint32_t pid = p->PID;
    const bool b64 = p->b64;
    const int64_t base = m->ModuleBase;
    // Only the low 32 bits of the module size are used, both for the read and for the write.
    const uint32_t size = LoDWord(m->ModuleSize);
    std::wstring fileName = m->ModuleName;
    const std::wstring pattern = DumpPattern(m->ModuleName);
    // The image is read before the dialog opens, into a buffer of the dump's
    // own (the module's scan-time copy stays absent).
    void* image = nullptr;
    if (b64)
        QueryMemoryRead(pid, base, size, image, nullptr);
    else
        image = p->Read(LoDWord(base), size);
    // Nothing to write: the reader has logged why, and no dialog is shown.
    if (image && AskDumpFile(fileName, pattern)) {
        // CREATE_ALWAYS replaces an existing file; the dialog has already asked about overwriting
        // it.
        HANDLE h = CreateFileW(fileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        DWORD put = 0;
        // The write counts as done only when every byte of the image was written.
        bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, image, size, &put, nullptr) && put == size;
        // The error code is taken before CloseHandle, which could change the last error.
        DWORD err = ok ? 0 : GetLastError();
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (ok)
            MessageBeep(MB_OK);
        else
            ShowError(Format(L"Cannot write the file %s [%d: %s]", GA(fileName, unsigned(err), SysErrorMessage(err))),
                      L"Error");
    }
    // The buffer is released after the dump, whether it was saved, cancelled or failed to write.
    if (image) VirtualFree(image, 0, MEM_RELEASE);
}

// ---------------------------------------------------------------------------
// Messages

LRESULT TfrmMain::OnNotify(NMHDR* nm) {
    if (nm->hwndFrom == pgMain.Handle) {
        if (nm->code == TCN_SELCHANGE) pgMain.ShowActive();
        return 0;
    }
    // The cast is used only inside the list-view branches below, where the notifications carry an
    // NMLISTVIEW.
    auto* lv = reinterpret_cast<NMLISTVIEW*>(nm);
    // Bits 12 to 15 of the state hold the state image; with checkboxes 1 means unchecked and 2
    // checked, so 0x1000 gives 1 and 0x2000 gives 2.
    auto stateImage = [](UINT s) { return (s & LVIS_STATEIMAGEMASK) >> 12; };
    if (nm->hwndFrom == lvProcesses.Handle) {
        switch (nm->code) {
        case NM_CUSTOMDRAW:
            return lvProcesses2CustomDrawItem(*reinterpret_cast<NMLVCUSTOMDRAW*>(nm));
        case LVN_COLUMNCLICK:
            lvProcessesColumnClick(lv->iSubItem);
            return 0;
        case LVN_ITEMCHANGED:
            // Only a change of the selected bit counts, so focus changes and checkbox changes do
            // not reselect the process.
            if (lv->iItem >= 0 && (lv->uChanged & LVIF_STATE) &&
                ((lv->uNewState ^ lv->uOldState) & LVIS_SELECTED))
                lvProcessesSelectItem(lv->iItem, (lv->uNewState & LVIS_SELECTED) != 0);
            return 0;
        }
        return 0;
    }
    if (nm->hwndFrom == lvModules.Handle) {
        switch (nm->code) {
        case NM_CUSTOMDRAW:
            return lvModulesCustomDrawItem(*reinterpret_cast<NMLVCUSTOMDRAW*>(nm));
        case LVN_COLUMNCLICK:
            lvModulesColumnClick(lv->iSubItem);
            return 0;
        case LVN_ITEMCHANGING:
            // TRUE cancels the change that the control is about to make.
            return lvModulesChanging(*lv) ? FALSE : TRUE;
        case LVN_ITEMCHANGED:
            if (lv->iItem < 0 || !(lv->uChanged & LVIF_STATE)) return 0;
            // A new row gets its first state image (0 to 1) without a click.
            if (stateImage(lv->uOldState) != 0 && stateImage(lv->uNewState) != stateImage(lv->uOldState))
                lvModulesItemChecked(lv->iItem);
            if ((lv->uNewState ^ lv->uOldState) & LVIS_SELECTED)
                lvModulesSelectItem(lv->iItem, (lv->uNewState & LVIS_SELECTED) != 0);
            return 0;
        }
        return 0;
    }
    if (nm->hwndFrom == lvHooks.Handle) {
        switch (nm->code) {
        case NM_CUSTOMDRAW:
            return lvHooksCustomDrawItem(*reinterpret_cast<NMLVCUSTOMDRAW*>(nm));
        case LVN_GETDISPINFOW:
            // Owner-data rows are filled on demand from the RowText and RowData callbacks set in
            // CreateHooksPage.
            lvHooks.GetDispInfo(*reinterpret_cast<NMLVDISPINFOW*>(nm));
            return 0;
        case LVN_ODFINDITEMW:
            // Answers the control's type-ahead search, which it cannot run on rows it does not
            // hold.
            return lvHooks.FindItem(*reinterpret_cast<NMLVFINDITEMW*>(nm));
        case LVN_COLUMNCLICK:
            lvHooksColumnClick(lv->iSubItem);
            return 0;
        }
    }
    return 0;
}

// Routes control commands. The spin edit sends edit notifications rather than clicks, so it is
// handled before the BN_CLICKED test.
void TfrmMain::OnCommand(int id, int code, HWND) {
    if (id == seBytes.Id) {
        if (code == EN_CHANGE)
            cbRelocsClick();
        else if (code == EN_KILLFOCUS)
            seBytes.Clamp();
        return;
    }
    if (code != BN_CLICKED) return;
    if (id == btRefreshProcs.Id)
        btRefreshProcsClick();
    else if (id == btScan.Id)
        btScanClick();
    else if (id == cbShowFile.Id || id == cbInjection.Id || id == cbExecutable.Id || id == cbVirtual.Id)
        cbModulesClick();
    else if (id == cbPatches.Id || id == cbTables.Id || id == cbHW.Id || id == cbRelocs.Id)
        cbRelocsClick();
    else if (id == cbCorDllMain.Id || id == cbWritable.Id)
        cbKernelbaseClick();
    else if (id == btClearLog.Id)
        btClearLogClick();
    else if (id == btCopytoClipBoard.Id)
        btCopytoClipBoardClick();
}

LRESULT TfrmMain::WndProc(UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_SIZE:
        // The status bar fits itself to the new width before the other controls are laid out.
        if (sbStatus.Handle) SendMessageW(sbStatus.Handle, WM_SIZE, 0, 0);
        Client.Layout();
        return 0;
    case WM_ERASEBKGND: {
        RECT r;
        GetClientRect(Handle, &r);
        FillRect((HDC)w, &r, FFormBrush);
        // Returning 1 tells the system the background is already erased with the form's brush.
        return 1;
    }
    case WM_NOTIFY:
        return OnNotify(reinterpret_cast<NMHDR*>(l));
    case WM_COMMAND:
        OnCommand(LOWORD(w), HIWORD(w), (HWND)l);
        return 0;
    case WM_CONTEXTMENU: {
        HWND src = (HWND)w;
        POINT pt{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
        TListView* lv = src == lvModules.Handle ? &lvModules : src == lvHooks.Handle ? &lvHooks : nullptr;
        // Menus belong only to the module and hook lists; other windows get the default handling.
        if (!lv) break;
        // A keyboard menu key sends -1,-1; the menu then opens below the first selected row's
        // label, or at the list's top-left corner when nothing is selected, since r stays zero.
        if (pt.x == -1 && pt.y == -1) {
            // From the keyboard: at the first selected row.
            RECT r{};
            int i = lv->FirstSelected();
            if (i >= 0) ListView_GetItemRect(lv->Handle, i, &r, LVIR_LABEL);
            pt = {r.left, r.bottom};
            ClientToScreen(lv->Handle, &pt);
        }
        if (lv == &lvModules)
            lvModulesContextPopup(pt);
        else
            lvHooksContextPopup(pt);
        return 0;
    }
    case WM_CTLCOLORSTATIC: {
        HWND c = (HWND)l;
        // Link labels get blue text on a transparent background over the button-face brush.
        if (std::find(CreditLinks.begin(), CreditLinks.end(), c) != CreditLinks.end()) {
            SetTextColor((HDC)w, RGB(0, 0, 255));
            SetBkMode((HDC)w, TRANSPARENT);
            return (LRESULT)GetSysColorBrush(COLOR_BTNFACE);
        }
        return 0;
    }
    case WM_CLOSE:
        // Closing goes through FormClose, which saves the settings and ends the process, and never
        // reaches DefWindowProcW.
        FormClose();
        return 0;
    }
    return DefWindowProcW(Handle, msg, w, l);
}
