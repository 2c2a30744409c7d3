/*
 * Win32 wrappers behind the form's controls: container windows, list views, a rich-edit log, a
 * spin edit, tab pages, image lists, popup menus and the application's message loop. A container
 * keeps the design bounds and anchors of each child it creates through Add. On WM_SIZE, Layout
 * asks each child for CurrentBounds, which AnchorBounds scales from the design frame to the
 * current one. Containers pass notifications, commands and colour requests to the top-level
 * window, so the form handles controls nested in pages. Initialize must run before Run: it records
 * the main thread, creates a message-only window and hands WakeMainThread to the Classes unit, so
 * queued synchronous calls post WM_KV_SYNC and are served by CheckSynchronize.
 */
#include "uControls.h"

#include "Classes.h"

#include <richedit.h>

#include <algorithm>
#include <cwchar>

TApplication Application;

namespace {

// A private message in the WM_APP range, so it cannot clash with system or control messages.
constexpr UINT WM_KV_SYNC = WM_APP + 0x3A1;

// Atomic because WakeMainThread can read it on a thread other than the one where Initialize stores
// it.
std::atomic<HWND> g_AppWindow{nullptr};

// Does nothing until Initialize has stored the window. It posts rather than sends, so the calling
// thread never waits on the window thread.
void WakeMainThread() {
    if (HWND h = g_AppWindow.load()) PostMessageW(h, WM_KV_SYNC, 0, 0);
}

// Serves synchronous calls also while a modal loop (a message box, a menu,
// a dialog) runs on the window thread.
LRESULT CALLBACK AppWndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // The message carries no data; it only triggers CheckSynchronize.
    if (msg == WM_KV_SYNC) {
        CheckSynchronize();
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

// The owning TContainer comes from GWLP_USERDATA. It is null for the messages before WM_NCCREATE
// stores it, so every use below checks it.
LRESULT CALLBACK ContainerWndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* c = reinterpret_cast<TContainer*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (msg) {
    // lpCreateParams is the &c passed by CreateContainerWindow, so the container object must
    // outlive its window. The break lets DefWindowProc return TRUE so creation goes on.
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
        SetWindowLongPtrW(h, GWLP_USERDATA, (LONG_PTR)cs->lpCreateParams);
        break;
    }
    case WM_SIZE:
        if (c) c->Layout();
        return 0;
    case WM_SETCURSOR:
        // Links of the credits show the hand.
        if ((HWND)w != h && GetPropW((HWND)w, L"KvHand")) {
            SetCursor(LoadCursorW(nullptr, IDC_HAND));
            return TRUE;
        }
        break;
    // Returning 1 reports the background as erased. Without a Background brush, DefWindowProc
    // paints the class brush (the button face colour).
    case WM_ERASEBKGND:
        if (c && c->Background) {
            RECT r;
            GetClientRect(h, &r);
            FillRect((HDC)w, &r, c->Background);
            return 1;
        }
        break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
        // The top-level window may colour a control itself (a label's font).
        HWND root = GetAncestor(h, GA_ROOT);
        // A nonzero answer means the top-level window chose the brush itself. Zero falls through
        // to the container's own brush.
        if (LRESULT r = SendMessageW(root, msg, w, l)) return r;
        if (c && c->Background) {
            SetBkMode((HDC)w, TRANSPARENT);
            // The text background colour is read from the brush itself, so opaque parts of the
            // text match the brush returned for the rest.
            LOGBRUSH lb{};
            GetObjectW(c->Background, sizeof lb, &lb);
            SetBkColor((HDC)w, lb.lbColor);
            return (LRESULT)c->Background;
        }
        break;
    }
    // Forwarded to the top-level window, so one handler there sees the commands and notifications
    // of controls at any depth. The forwarded result goes back to the control unchanged.
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CONTEXTMENU:
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
        return SendMessageW(GetAncestor(h, GA_ROOT), msg, w, l);
    }
    return DefWindowProcW(h, msg, w, l);
}

bool g_ClassesRegistered = false;

// Registers both classes once; later calls return at once.
void RegisterClasses() {
    if (g_ClassesRegistered) return;
    g_ClassesRegistered = true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ContainerWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The usual "system colour + 1" brush; it is used when a container has no Background brush.
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = ContainerClassName();
    RegisterClassExW(&wc);
    WNDCLASSEXW ac{};
    ac.cbSize = sizeof ac;
    ac.lpfnWndProc = AppWndProc;
    ac.hInstance = GetModuleHandleW(nullptr);
    // Class of the message-only application window; its procedure is AppWndProc.
    ac.lpszClassName = L"KvApplication";
    RegisterClassExW(&ac);
}

}  // namespace

// Maps design bounds into the current frame, axis by axis. Take pos 100, size 50, design frame
// 400, frame 600. Anchored to both edges, the control stretches to 250. Anchored to the right or
// bottom only, it moves to 300. Anchored to neither, centre2 = 250*600/400 = 375, so pos =
// (375-50)/2 = 162.
TBounds AnchorBounds(const TBounds& d, unsigned anchors, int fdw, int fdh, int fw, int fh) {
    TBounds r = d;
    auto axis = [](int pos, int size, bool lo, bool hi, int designFrame, int frame, int& outPos, int& outSize) {
        int delta = frame - designFrame;
        outSize = size;
        if (lo && hi) {
            outPos = pos;
            // When the frame shrinks below its design size, the width or height stops at 0 instead
            // of going negative.
            outSize = std::max(0, size + delta);
        } else if (hi) {
            outPos = pos + delta;
        } else if (lo) {
            outPos = pos;
        } else if (designFrame > 0) {
            // Neither edge: the centre keeps its share of the frame.
            int centre2 = (2 * pos + size) * frame / designFrame;
            outPos = (centre2 - size) / 2;
        } else {
            outPos = pos;
        }
    };
    axis(d.Left, d.Width, anchors & akLeft, anchors & akRight, fdw, fw, r.Left, r.Width);
    axis(d.Top, d.Height, anchors & akTop, anchors & akBottom, fdh, fh, r.Top, r.Height);
    return r;
}

// The buffer gets one extra slot for the terminating null. The count actually copied trims it, and
// a negative count gives an empty text.
std::wstring TControl::Text() const {
    int n = GetWindowTextLengthW(Handle);
    std::wstring s(size_t(n) + 1, L'\0');
    n = GetWindowTextW(Handle, s.data(), n + 1);
    s.resize(size_t(std::max(n, 0)));
    return s;
}

// A Frame takes precedence over the owner. The control is anchored inside the frame's current
// bounds and then offset by the frame's position, so nested frames resolve recursively. The
// frame's Design size serves as the design frame.
TBounds TControl::CurrentBounds() const {
    int w = 0, h = 0;
    if (Owner) Owner->ClientSize(w, h);
    if (Frame) {
        TBounds f = Frame->CurrentBounds();
        TBounds r = AnchorBounds(Design, Anchors, Frame->Design.Width, Frame->Design.Height, f.Width, f.Height);
        r.Left += f.Left;
        r.Top += f.Top;
        return r;
    }
    if (!Owner) return Design;
    return AnchorBounds(Design, Anchors, Owner->DesignWidth, Owner->DesignHeight, w, h);
}

const wchar_t* ContainerClassName() { return L"KvContainer"; }

// Created without WS_VISIBLE; pages become visible through TPageControl::ShowActive.
// WS_EX_CONTROLPARENT lets IsDialogMessage tab into the children.
HWND CreateContainerWindow(TContainer& c, HWND parent, TBounds b) {
    RegisterClasses();
    c.Handle = CreateWindowExW(WS_EX_CONTROLPARENT, ContainerClassName(), L"",
                               WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, b.Left, b.Top, b.Width, b.Height,
                               parent, nullptr, GetModuleHandleW(nullptr), &c);
    return c.Handle;
}

// One counter serves control ids and menu ids (TPopupMenu::Add), so a WM_COMMAND id never means
// two things. The first id is 1001.
int TContainer::NextId() {
    static int id = 1000;
    return ++id;
}

// Gives 0 x 0 while the container has no window.
void TContainer::ClientSize(int& w, int& h) const {
    RECT r{};
    if (Handle) GetClientRect(Handle, &r);
    w = r.right - r.left;
    h = r.bottom - r.top;
}

// The fields are set before CurrentBounds, which reads them. The container's window must already
// exist to act as parent. The control is listed even when creation fails, and Layout then skips
// it.
HWND TContainer::Add(TControl& c, const wchar_t* cls, const std::wstring& text, DWORD style, DWORD exStyle,
                     TBounds design, unsigned anchors, TControl* frame) {
    c.Owner = this;
    c.Frame = frame;
    c.Design = design;
    c.Anchors = anchors;
    c.Id = NextId();
    TBounds b = c.CurrentBounds();
    c.Handle = CreateWindowExW(exStyle, cls, text.c_str(), WS_CHILD | style, b.Left, b.Top, b.Width, b.Height, Handle,
                               (HMENU)(INT_PTR)c.Id, GetModuleHandleW(nullptr), nullptr);
    if (c.Handle && Font) SendMessageW(c.Handle, WM_SETFONT, (WPARAM)Font, FALSE);
    Controls.push_back(&c);
    return c.Handle;
}

// The up-down of a spin edit is not in Controls; re-setting its buddy moves it along with the
// edit. Page controls then fit their pages into the new size.
void TContainer::Layout() {
    if (!Handle) return;
    for (TControl* c : Controls) {
        if (!c->Handle) continue;
        TBounds b = c->CurrentBounds();
        SetWindowPos(c->Handle, nullptr, b.Left, b.Top, b.Width, b.Height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        if (auto* se = dynamic_cast<TSpinEdit*>(c); se && se->UpDown)
            SendMessageW(se->UpDown, UDM_SETBUDDY, (WPARAM)se->Handle, 0);
        if (auto* pc = dynamic_cast<TPageControl*>(c)) pc->LayoutPages();
    }
    InvalidateRect(Handle, nullptr, TRUE);
}

// ---------------------------------------------------------------------------

int ParseSpinText(const std::wstring& s, int fallback) {
    size_t i = 0, n = s.size();
    while (i < n && iswspace(s[i])) ++i;
    while (n > i && iswspace(s[n - 1])) --n;
    if (i == n) return fallback;
    bool neg = false;
    if (s[i] == L'-' || s[i] == L'+') {
        neg = s[i] == L'-';
        ++i;
    }
    if (i == n) return fallback;
    long long v = 0;
    for (; i < n; ++i) {
        if (s[i] < L'0' || s[i] > L'9') return fallback;
        v = v * 10 + (s[i] - L'0');
        if (v > 0x80000000LL) return fallback;
    }
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return fallback;
    return int(v);
}

// The up-down is a sibling of the edit. UDM_SETBUDDY with UDS_ALIGNRIGHT places it at the edit's
// right edge, and UDS_SETBUDDYINT makes it write its position into the edit's text. The position
// is set after the 32-bit range.
void TSpinEdit::Create(TContainer& owner, TBounds design, unsigned anchors, TControl* frame, int mn, int mx,
                       int value) {
    Min = mn;
    Max = mx;
    owner.Add(*this, L"EDIT", std::to_wstring(value), WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
              design, anchors, frame);
    UpDown = CreateWindowExW(0, UPDOWN_CLASSW, L"",
                             WS_CHILD | WS_VISIBLE | UDS_ALIGNRIGHT | UDS_SETBUDDYINT | UDS_ARROWKEYS |
                                 UDS_NOTHOUSANDS | UDS_HOTTRACK,
                             0, 0, 0, 0, owner.Handle, nullptr, GetModuleHandleW(nullptr), nullptr);
    SendMessageW(UpDown, UDM_SETBUDDY, (WPARAM)Handle, 0);
    SendMessageW(UpDown, UDM_SETRANGE32, Min, Max);
    SendMessageW(UpDown, UDM_SETPOS32, 0, value);
}

// Text that is no number reads as Min. A number outside Min..Max is returned unclamped.
int TSpinEdit::Value() const { return ParseSpinText(Text(), Min); }

// The text is rewritten only when it differs, so an equal value leaves the edit untouched.
void TSpinEdit::SetValue(int v) const {
    v = std::clamp(v, Min, Max);
    SendMessageW(UpDown, UDM_SETPOS32, 0, v);
    if (Text() != std::to_wstring(v)) SetText(std::to_wstring(v));
}

// With Min 0 and Max 100, "250" becomes 100, and "abc" reads as Min and becomes "0".
void TSpinEdit::Clamp() const {
    int v = std::clamp(Value(), Min, Max);
    if (Text() != std::to_wstring(v)) SetValue(v);
}

// ---------------------------------------------------------------------------

void TListView::AddColumn(const std::wstring& caption, int width, int minWidth) const {
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    if (minWidth > 0) {
        c.mask |= LVCF_MINWIDTH;
        c.cxMin = minWidth;
    }
    c.pszText = const_cast<wchar_t*>(caption.c_str());
    c.cx = width;
    int n = ColumnCount();
    c.iSubItem = n;
    SendMessageW(Handle, LVM_INSERTCOLUMNW, n, (LPARAM)&c);
}

// Counts the header's items; a list view with no header counts as 0 columns.
int TListView::ColumnCount() const {
    HWND hdr = (HWND)SendMessageW(Handle, LVM_GETHEADER, 0, 0);
    return hdr ? (int)SendMessageW(hdr, HDM_GETITEMCOUNT, 0, 0) : 0;
}

// Appends after the last row and returns the new index, or -1 on failure. A negative image leaves
// the row's image unset.
int TListView::AddItem(const std::wstring& caption, LPARAM data, int image) const {
    LVITEMW it{};
    it.mask = LVIF_TEXT | LVIF_PARAM;
    if (image >= 0) {
        it.mask |= LVIF_IMAGE;
        it.iImage = image;
    }
    it.iItem = Count();
    it.pszText = const_cast<wchar_t*>(caption.c_str());
    it.lParam = data;
    return (int)SendMessageW(Handle, LVM_INSERTITEMW, 0, (LPARAM)&it);
}

void TListView::SetSubItem(int item, int sub, const std::wstring& text) const {
    LVITEMW it{};
    it.iSubItem = sub;
    it.pszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(Handle, LVM_SETITEMTEXTW, item, (LPARAM)&it);
}

// A returned count of size-1 means the text may be cut, so the buffer grows fourfold and the read
// is repeated. For example, 1023 characters read into 1024 slots leads to a retry with 4096.
std::wstring TListView::ItemText(int item, int sub) const {
    std::wstring buf(1024, L'\0');
    for (;;) {
        LVITEMW it{};
        it.iSubItem = sub;
        it.pszText = buf.data();
        it.cchTextMax = int(buf.size());
        int n = (int)SendMessageW(Handle, LVM_GETITEMTEXTW, item, (LPARAM)&it);
        if (n < int(buf.size()) - 1) {
            buf.resize(size_t(std::max(n, 0)));
            return buf;
        }
        buf.assign(buf.size() * 4, L'\0');
    }
}

// Returns 0 both on failure and for a row whose data is 0.
LPARAM TListView::ItemData(int item) const {
    LVITEMW it{};
    it.mask = LVIF_PARAM;
    it.iItem = item;
    if (!SendMessageW(Handle, LVM_GETITEMW, 0, (LPARAM)&it)) return 0;
    return it.lParam;
}

// Searches every row from the first by lParam; -1 when none matches.
int TListView::IndexOfData(LPARAM data) const {
    LVFINDINFOW f{};
    f.flags = LVFI_PARAM;
    f.lParam = data;
    return (int)SendMessageW(Handle, LVM_FINDITEMW, (WPARAM)-1, (LPARAM)&f);
}

// State image 2 is the ticked box and 1 the empty one. A row without a state image reads as
// unchecked.
bool TListView::Checked(int item) const {
    UINT st = (UINT)SendMessageW(Handle, LVM_GETITEMSTATE, item, LVIS_STATEIMAGEMASK);
    return ((st & LVIS_STATEIMAGEMASK) >> 12) == 2;
}

void TListView::SetChecked(int item, bool b) const {
    LVITEMW it{};
    it.stateMask = LVIS_STATEIMAGEMASK;
    it.state = INDEXTOSTATEIMAGEMASK(b ? 2 : 1);
    SendMessageW(Handle, LVM_SETITEMSTATE, item, (LPARAM)&it);
}

bool TListView::Selected(int item) const {
    return (SendMessageW(Handle, LVM_GETITEMSTATE, item, LVIS_SELECTED) & LVIS_SELECTED) != 0;
}

// Selecting also gives the row the focus. Deselecting leaves the focus where it is, because
// LVIS_FOCUSED is then outside the mask.
void TListView::SetSelected(int item, bool b) const {
    LVITEMW it{};
    it.stateMask = LVIS_SELECTED | (b ? LVIS_FOCUSED : 0);
    it.state = b ? (LVIS_SELECTED | LVIS_FOCUSED) : 0;
    SendMessageW(Handle, LVM_SETITEMSTATE, item, (LPARAM)&it);
}

int TListView::NextSelected(int after) const {
    return (int)SendMessageW(Handle, LVM_GETNEXTITEM, after, LVNI_SELECTED);
}

std::vector<int> TListView::SelectedIndexes() const {
    std::vector<int> r;
    for (int i = NextSelected(-1); i >= 0; i = NextSelected(i)) r.push_back(i);
    return r;
}

// Turns redraw back on and repaints the whole control, background included.
void TListView::EndUpdate() const {
    SendMessageW(Handle, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(Handle, nullptr, TRUE);
}

namespace {
// LVM_SORTITEMS passes the comparison the rows' lParam values, not their indexes, so the texts are
// keyed by lParam. Rows sharing one lParam share the texts of the last of them.
struct TSortContext {
    std::map<LPARAM, std::vector<std::wstring>> texts;
    const std::function<int(LPARAM, const std::vector<std::wstring>&, LPARAM, const std::vector<std::wstring>&)>* cmp;
};

// A row whose lParam has no entry compares with an empty text list.
int CALLBACK SortProc(LPARAM a, LPARAM b, LPARAM ctx) {
    auto* c = reinterpret_cast<TSortContext*>(ctx);
    static const std::vector<std::wstring> none;
    auto ia = c->texts.find(a), ib = c->texts.find(b);
    return (*c->cmp)(a, ia == c->texts.end() ? none : ia->second, b, ib == c->texts.end() ? none : ib->second);
}
}  // namespace

void TListView::Sort(const std::function<int(LPARAM, const std::vector<std::wstring>&, LPARAM,
                                             const std::vector<std::wstring>&)>& cmp) const {
    // The texts are taken before the sort: a comparison then reads no row
    // while the control reorders them.
    TSortContext ctx;
    ctx.cmp = &cmp;
    // At least one column is read, so the caption is always in the texts.
    int n = Count(), cols = std::max(ColumnCount(), 1);
    for (int i = 0; i < n; ++i) {
        std::vector<std::wstring> t;
        for (int c = 0; c < cols; ++c) t.push_back(ItemText(i, c));
        ctx.texts[ItemData(i)] = std::move(t);
    }
    SendMessageW(Handle, LVM_SORTITEMS, (WPARAM)&ctx, (LPARAM)SortProc);
}

// ---------------------------------------------------------------------------

void TOwnerDataListView::GetDispInfo(NMLVDISPINFOW& di) const {
    LVITEMW& it = di.item;
    const bool inRange = it.iItem >= 0 && it.iItem < Count();
    if ((it.mask & LVIF_TEXT) && it.pszText && it.cchTextMax > 0) {
        // Into the caller's buffer, cut to its size as the control cuts a
        // stored text.
        size_t n = 0;
        if (inRange && RowText) {
            const std::wstring& s = RowText(it.iItem, it.iSubItem);
            n = std::min(s.size(), size_t(it.cchTextMax) - 1);
            wmemcpy(it.pszText, s.data(), n);
        }
        it.pszText[n] = L'\0';
    }
    if (it.mask & LVIF_PARAM) it.lParam = inRange && RowData ? RowData(it.iItem) : 0;
}

// Serves the control's search of owner-data rows. A text search compares column 0 and takes
// precedence over a search by lParam. An iStart out of range starts at row 0. With 5 rows and
// start 3, rows 3 and 4 are tried, or 3, 4, 0, 1, 2 with LVFI_WRAP.
int TOwnerDataListView::FindItem(const NMLVFINDITEMW& f) const {
    const int n = Count();
    const LVFINDINFOW& fi = f.lvfi;
    const bool byText = (fi.flags & (LVFI_STRING | LVFI_PARTIAL)) && fi.psz && RowText;
    if (n <= 0 || (!byText && !((fi.flags & LVFI_PARAM) && RowData))) return -1;
    const size_t len = byText ? wcslen(fi.psz) : 0;
    const int start = f.iStart >= 0 && f.iStart < n ? f.iStart : 0;
    const int steps = fi.flags & LVFI_WRAP ? n : n - start;
    for (int k = 0; k < steps; ++k) {
        const int i = (start + k) % n;
        if (!byText) {
            if (RowData(i) == fi.lParam) return i;
            continue;
        }
        // Letter case ignored, as the control's own search does.
        const std::wstring& t = RowText(i, 0);
        if (fi.flags & LVFI_PARTIAL ? t.size() >= len && _wcsnicmp(t.c_str(), fi.psz, len) == 0
                                    : _wcsicmp(t.c_str(), fi.psz) == 0)
            return i;
    }
    return -1;
}

LPARAM TOwnerDataListView::ItemData(int item) const {
    return item >= 0 && item < Count() && RowData ? RowData(item) : 0;
}

// newRow[old] gives each row's new index after the rows were reordered. An owner-data control
// keeps selection and focus by index, so both are cleared on every row (item -1) and set again at
// the new indexes. Rows missing from the map lose them.
void TOwnerDataListView::RowsMoved(const std::vector<int>& newRow) const {
    auto moved = [&](int row) { return row >= 0 && size_t(row) < newRow.size() ? newRow[size_t(row)] : -1; };
    std::vector<int> selected;
    for (int i : SelectedIndexes())
        if (moved(i) >= 0) selected.push_back(moved(i));
    const int focus = moved((int)SendMessageW(Handle, LVM_GETNEXTITEM, (WPARAM)-1, LVNI_FOCUSED));
    LVITEMW none{};
    none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(Handle, LVM_SETITEMSTATE, (WPARAM)-1, (LPARAM)&none);
    std::sort(selected.begin(), selected.end());
    for (int i : selected) {
        LVITEMW it{};
        it.stateMask = LVIS_SELECTED;
        it.state = LVIS_SELECTED;
        SendMessageW(Handle, LVM_SETITEMSTATE, i, (LPARAM)&it);
    }
    if (focus >= 0) {
        LVITEMW it{};
        it.stateMask = LVIS_FOCUSED;
        it.state = LVIS_FOCUSED;
        SendMessageW(Handle, LVM_SETITEMSTATE, focus, (LPARAM)&it);
    }
    InvalidateRect(Handle, nullptr, FALSE);
}

// ---------------------------------------------------------------------------

void TRichLog::AppendLine(const std::wstring& text, COLORREF colour, bool bold, const wchar_t* face,
                          int points) const {
    // Caret to the end with nothing selected, so the attributes below apply
    // to the inserted line only.
    GETTEXTLENGTHEX gl{GTL_NUMCHARS | GTL_PRECISE, 1200};
    // The length is counted in UTF-16 characters (code page 1200), matching the caret positions of
    // EM_EXSETSEL.
    LONG end = (LONG)SendMessageW(Handle, EM_GETTEXTLENGTHEX, (WPARAM)&gl, 0);
    CHARRANGE cr{end, end};
    SendMessageW(Handle, EM_EXSETSEL, 0, (LPARAM)&cr);
    CHARFORMAT2W cf{};
    cf.cbSize = sizeof cf;
    cf.dwMask = CFM_COLOR | CFM_SIZE | CFM_BOLD | CFM_FACE;
    cf.crTextColor = colour;
    // CHARFORMAT heights are in twips, 20 per point.
    cf.yHeight = points * 20;
    cf.dwEffects = bold ? CFE_BOLD : 0;
    // One slot is left free, so the zeroed structure keeps the name null-terminated.
    wcsncpy(cf.szFaceName, face, LF_FACESIZE - 1);
    SendMessageW(Handle, EM_SETCHARFORMAT, SCF_SELECTION, (LPARAM)&cf);
    // The rich edit control breaks paragraphs on a lone carriage return.
    std::wstring line = text + L"\r";
    SendMessageW(Handle, EM_REPLACESEL, FALSE, (LPARAM)line.c_str());
    // Keeps the newest line in view.
    SendMessageW(Handle, WM_VSCROLL, SB_BOTTOM, 0);
}

// cb is the buffer size in bytes, including the slot for the null; the returned character count
// trims the string.
std::wstring TRichLog::AllText() const {
    GETTEXTLENGTHEX gl{GTL_DEFAULT | GTL_NUMCHARS, 1200};
    int n = (int)SendMessageW(Handle, EM_GETTEXTLENGTHEX, (WPARAM)&gl, 0);
    std::wstring s(size_t(std::max(n, 0)) + 1, L'\0');
    GETTEXTEX gt{};
    gt.cb = DWORD(s.size() * sizeof(wchar_t));
    gt.flags = GT_DEFAULT;
    gt.codepage = 1200;
    n = (int)SendMessageW(Handle, EM_GETTEXTEX, (WPARAM)&gt, (LPARAM)s.data());
    s.resize(size_t(std::max(n, 0)));
    return s;
}

void TStatusBar::SetSimpleText(const std::wstring& s) const {
    SendMessageW(Handle, SB_SETTEXTW, 0, (LPARAM)s.c_str());
}

// ---------------------------------------------------------------------------

void TPageControl::AddPage(TContainer& page, const std::wstring& caption, int designW, int designH) {
    TCITEMW ti{};
    ti.mask = TCIF_TEXT;
    ti.pszText = const_cast<wchar_t*>(caption.c_str());
    SendMessageW(Handle, TCM_INSERTITEMW, Pages.size(), (LPARAM)&ti);
    page.DesignWidth = designW;
    page.DesignHeight = designH;
    Pages.push_back(&page);
    CreateContainerWindow(page, Handle, TBounds{0, 0, designW, designH});
    LayoutPages();
}

void TPageControl::LayoutPages() {
    RECT r;
    GetClientRect(Handle, &r);
    // FALSE turns the tab control's client rectangle into the area below the tabs; every page gets
    // that same area.
    SendMessageW(Handle, TCM_ADJUSTRECT, FALSE, (LPARAM)&r);
    for (TContainer* p : Pages)
        SetWindowPos(p->Handle, HWND_TOP, r.left, r.top, std::max(0L, r.right - r.left),
                     std::max(0L, r.bottom - r.top), SWP_NOACTIVATE);
}

// TCM_SETCURSEL sends no selection-change notification, so the page is shown here directly.
void TPageControl::SetActivePage(int i) {
    SendMessageW(Handle, TCM_SETCURSEL, i, 0);
    ShowActive();
}

void TPageControl::ShowActive() {
    int a = ActivePage();
    for (size_t i = 0; i < Pages.size(); ++i)
        ShowWindow(Pages[i]->Handle, int(i) == a ? SW_SHOW : SW_HIDE);
}

// ---------------------------------------------------------------------------

void TImageList::Create(int w, int h) {
    Destroy();
    Handle = ImageList_Create(w, h, ILC_COLOR32 | ILC_MASK, 0, 16);
}

void TImageList::Destroy() {
    if (Handle) ImageList_Destroy(Handle);
    Handle = nullptr;
}

// The menu is created with its first item. Its ids come from the shared counter, so they never
// equal a control's id.
int TPopupMenu::Add(const std::wstring& caption) {
    if (!Handle) Handle = CreatePopupMenu();
    int id = TContainer::NextId();
    AppendMenuW(Handle, MF_STRING, id, caption.c_str());
    return id;
}

// GetMenuState returns -1 for an unknown id, which counts as disabled.
bool TPopupMenu::IsEnabled(int id) const {
    UINT st = GetMenuState(Handle, id, MF_BYCOMMAND);
    return st != UINT(-1) && !(st & (MF_GRAYED | MF_DISABLED));
}

// With TPM_RETURNCMD the chosen id is returned instead of sent as WM_COMMAND, and 0 means
// dismissed. Bringing the owner to the front and posting WM_NULL make the menu close when the user
// clicks elsewhere.
int TPopupMenu::Popup(HWND owner, POINT p) const {
    SetForegroundWindow(owner);
    int id = (int)TrackPopupMenu(Handle, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_LEFTALIGN, p.x, p.y, 0, owner, nullptr);
    PostMessageW(owner, WM_NULL, 0, 0);
    return id;
}

// ---------------------------------------------------------------------------

void TApplication::Initialize() {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES | ICC_TAB_CLASSES | ICC_LISTVIEW_CLASSES |
                                             ICC_BAR_CLASSES | ICC_PROGRESS_CLASS | ICC_UPDOWN_CLASS |
                                             ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    LoadLibraryW(L"msftedit.dll");
    RegisterClasses();
    SetMainThreadID(GetCurrentThreadId());
    if (!Handle)
        Handle = CreateWindowExW(0, L"KvApplication", Title.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    g_AppWindow = Handle;
    SetWakeMainThread(&WakeMainThread);
    Terminated = false;
}

namespace {
// IsDialogMessage on the top-level window handles Tab and arrow navigation; a message it consumes
// is neither translated nor dispatched.
void DispatchOne(MSG& m) {
    HWND root = m.hwnd ? GetAncestor(m.hwnd, GA_ROOT) : nullptr;
    if (root && IsDialogMessageW(root, &m)) return;
    TranslateMessage(&m);
    DispatchMessageW(&m);
}
}  // namespace

// On WM_QUIT, draining stops and messages still queued are left. CheckSynchronize runs even then.
void TApplication::ProcessMessages() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
            Terminated = true;
            break;
        }
        DispatchOne(m);
    }
    CheckSynchronize();
}

// The wait ends on any queued input or when SyncEvent is signalled. MWMO_INPUTAVAILABLE also ends
// it when input is already queued.
void TApplication::Run() {
    HANDLE ev = SyncEvent();
    while (!Terminated) {
        ProcessMessages();
        if (Terminated) break;
        MsgWaitForMultipleObjectsEx(1, &ev, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

// A second call does nothing. The posted WM_QUIT makes ProcessMessages end the loop in Run.
void TApplication::Terminate() {
    if (Terminated) return;
    Terminated = true;
    PostQuitMessage(0);
}

// height goes straight into LOGFONT, so a negative value asks for that character height. Faces
// longer than 31 characters are cut.
HFONT MakeFont(const wchar_t* face, int height, bool bold, bool underline, BYTE charset) {
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    lf.lfUnderline = underline;
    lf.lfCharSet = charset;
    lf.lfQuality = DEFAULT_QUALITY;
    wcsncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
    return CreateFontIndirectW(&lf);
}
