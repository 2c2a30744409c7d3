// A thin layer over Win32 and the common controls: just what the main form
// needs (containers with anchored children, tab pages, report list views,
// buttons, check boxes, a spin edit, a rich-edit log, status and progress
// bars, image lists and popup menus) plus the application's message loop.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

enum : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
constexpr unsigned akAll = akLeft | akTop | akRight | akBottom;

struct TBounds {
    int Left = 0, Top = 0, Width = 0, Height = 0;
    bool operator==(const TBounds&) const = default;
};

// Where a control anchored to a frame goes when the frame changes from its
// design size to its current size (both in pixels).
TBounds AnchorBounds(const TBounds& design, unsigned anchors, int frameDesignW, int frameDesignH,
                     int frameW, int frameH);

class TContainer;

// One window of a container. Frame, when set, is another control of the same
// container (a group box) whose rectangle the design bounds refer to.
class TControl {
public:
    HWND Handle = nullptr;
    TContainer* Owner = nullptr;
    TControl* Frame = nullptr;
    TBounds Design;
    unsigned Anchors = akLeft | akTop;
    int Id = 0;

    virtual ~TControl() = default;
    // The rectangle for the owner's current client size, in owner coordinates.
    TBounds CurrentBounds() const;
    void SetEnabled(bool b) const { EnableWindow(Handle, b); }
    bool Enabled() const { return IsWindowEnabled(Handle) != FALSE; }
    void SetVisible(bool b) const { ShowWindow(Handle, b ? SW_SHOWNA : SW_HIDE); }
    bool Visible() const { return (GetWindowLongW(Handle, GWL_STYLE) & WS_VISIBLE) != 0; }
    void SetText(const std::wstring& s) const { SetWindowTextW(Handle, s.c_str()); }
    std::wstring Text() const;
};

// A window that lays out its anchored controls; the form's client area, a
// tab page or a panel. Messages that controls send to their parent are
// passed on to the top-level window.
class TContainer {
public:
    HWND Handle = nullptr;
    int DesignWidth = 0, DesignHeight = 0;
    std::vector<TControl*> Controls;
    HBRUSH Background = nullptr;  // not owned
    HFONT Font = nullptr;         // not owned

    // Creates a child control; its rectangle follows the container's size.
    HWND Add(TControl& c, const wchar_t* cls, const std::wstring& text, DWORD style, DWORD exStyle,
             TBounds design, unsigned anchors, TControl* frame = nullptr);
    void ClientSize(int& w, int& h) const;
    void Layout();
    static int NextId();
};

// Window class of containers that are children (pages, panels).
const wchar_t* ContainerClassName();
HWND CreateContainerWindow(TContainer& c, HWND parent, TBounds b);

class TCheckBox : public TControl {
public:
    bool Checked() const { return SendMessageW(Handle, BM_GETCHECK, 0, 0) == BST_CHECKED; }
    void SetChecked(bool b) const { SendMessageW(Handle, BM_SETCHECK, b ? BST_CHECKED : BST_UNCHECKED, 0); }
};

class TButton : public TControl {
public:
    void SetIcon(HICON icon) const { SendMessageW(Handle, BM_SETIMAGE, IMAGE_ICON, (LPARAM)icon); }
};

class TStaticText : public TControl {};
class TGroupBox : public TControl {};

// An edit with an up-down buddy holding whole numbers in [Min, Max].
class TSpinEdit : public TControl {
public:
    HWND UpDown = nullptr;
    int Min = 0, Max = 100;
    void Create(TContainer& owner, TBounds design, unsigned anchors, TControl* frame, int mn, int mx, int value);
    // The text as a whole number, or Min when it is none.
    int Value() const;
    void SetValue(int v) const;
    // Brings the text back into [Min, Max] (on losing the focus).
    void Clamp() const;
};

// Parses a spin edit's text: a whole number, else fallback.
int ParseSpinText(const std::wstring& s, int fallback);

class TListView : public TControl {
public:
    void AddColumn(const std::wstring& caption, int width, int minWidth = 0) const;
    int Count() const { return (int)SendMessageW(Handle, LVM_GETITEMCOUNT, 0, 0); }
    void Clear() const { SendMessageW(Handle, LVM_DELETEALLITEMS, 0, 0); }
    int AddItem(const std::wstring& caption, LPARAM data, int image = -1) const;
    void SetSubItem(int item, int sub, const std::wstring& text) const;
    std::wstring ItemText(int item, int sub) const;
    LPARAM ItemData(int item) const;
    int IndexOfData(LPARAM data) const;
    bool Checked(int item) const;
    void SetChecked(int item, bool b) const;
    bool Selected(int item) const;
    void SetSelected(int item, bool b) const;
    int SelCount() const { return (int)SendMessageW(Handle, LVM_GETSELECTEDCOUNT, 0, 0); }
    int FirstSelected() const { return NextSelected(-1); }
    int NextSelected(int after) const;
    std::vector<int> SelectedIndexes() const;
    void BeginUpdate() const { SendMessageW(Handle, WM_SETREDRAW, FALSE, 0); }
    void EndUpdate() const;
    // Sorts every row by cmp over the rows' texts (caption first), taken once.
    void Sort(const std::function<int(LPARAM, const std::vector<std::wstring>&, LPARAM,
                                      const std::vector<std::wstring>&)>& cmp) const;
    int ColumnCount() const;
};

// A report view whose rows its owner keeps (owner data): the control holds
// only their count, selection and focus, and asks for the texts it draws.
class TOwnerDataListView : public TListView {
public:
    // The owner's rows: a column's text and a row's data, asked for rows
    // below the count only.
    std::function<const std::wstring&(int item, int sub)> RowText;
    std::function<LPARAM(int item)> RowData;
    void SetCount(int n) const { SendMessageW(Handle, LVM_SETITEMCOUNT, n, 0); }
    // Answers the control's LVN_GETDISPINFOW from RowText and RowData.
    void GetDispInfo(NMLVDISPINFOW& di) const;
    // Answers the control's LVN_ODFINDITEMW (a row by the start of its
    // caption, as typing in the view looks for one, or by its data): the
    // row, or -1.
    int FindItem(const NMLVFINDITEMW& f) const;
    // The control never asks its owner for a row's data: RowData gives it.
    LPARAM ItemData(int item) const;
    // After the owner reordered its rows (newRow[old] is a row's new place):
    // selection and focus follow their rows, as a sort of the control's own
    // rows would keep them, and the rows are drawn again.
    void RowsMoved(const std::vector<int>& newRow) const;
};

class TRichLog : public TControl {
public:
    // Appends one line (paragraph) in the given face, size, colour and weight.
    void AppendLine(const std::wstring& text, COLORREF colour, bool bold, const wchar_t* face, int points) const;
    void Clear() const { SetWindowTextW(Handle, L""); }
    void CopySelection() const { SendMessageW(Handle, WM_COPY, 0, 0); }
    std::wstring AllText() const;
};

class TStatusBar : public TControl {
public:
    void SetSimpleText(const std::wstring& s) const;
    std::wstring SimpleText() const { return Text(); }
};

class TProgressBar : public TControl {
public:
    void SetMax(int m) const { SendMessageW(Handle, PBM_SETRANGE32, 0, m); }
    void SetPosition(int p) const { SendMessageW(Handle, PBM_SETPOS, p, 0); }
    int Position() const { return (int)SendMessageW(Handle, PBM_GETPOS, 0, 0); }
    void StepIt() const { SendMessageW(Handle, PBM_STEPIT, 0, 0); }
};

class TPageControl : public TControl {
public:
    std::vector<TContainer*> Pages;
    void AddPage(TContainer& page, const std::wstring& caption, int designW, int designH);
    int ActivePage() const { return (int)SendMessageW(Handle, TCM_GETCURSEL, 0, 0); }
    void SetActivePage(int i);
    void LayoutPages();  // after the tab control moved or changed size
    void ShowActive();
};

class TImageList {
public:
    HIMAGELIST Handle = nullptr;
    ~TImageList() { Destroy(); }
    void Create(int w, int h);
    void Destroy();
    int AddIcon(HICON icon) const { return Handle ? ImageList_AddIcon(Handle, icon) : -1; }
    int Count() const { return Handle ? ImageList_GetImageCount(Handle) : 0; }
    void Clear() const {
        if (Handle) ImageList_RemoveAll(Handle);
    }
};

class TPopupMenu {
public:
    HMENU Handle = nullptr;
    ~TPopupMenu() {
        if (Handle) DestroyMenu(Handle);
    }
    // Adds an item; returns its command id.
    int Add(const std::wstring& caption);
    void SetEnabled(int id, bool b) const { EnableMenuItem(Handle, id, MF_BYCOMMAND | (b ? MF_ENABLED : MF_GRAYED)); }
    bool IsEnabled(int id) const;
    // Shows the menu at a screen point; returns the chosen id or 0.
    int Popup(HWND owner, POINT screen) const;
};

// The program's message loop and the services that go with it.
class TApplication {
public:
    std::wstring Title;
    bool Terminated = false;
    HWND Handle = nullptr;  // hidden message window that serves synchronous calls

    void Initialize();
    void Run();
    // Dispatches every pending message and runs pending synchronous calls.
    void ProcessMessages();
    void Terminate();
};

extern TApplication Application;

HFONT MakeFont(const wchar_t* face, int height, bool bold = false, bool underline = false,
               BYTE charset = DEFAULT_CHARSET);
