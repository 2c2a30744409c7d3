// The main form: pages "Processes/Modules", "Hooks", "Log" and
// "Global Options", the start-up and close of the program, and the log sink
// through which the engine writes into the window.
#pragma once

#include "uControls.h"
#include "uIniFile.h"
#include "uLog.h"
#include "uProcessUtils.h"  // ProgramPath
#include "uTProcList.h"
#include "uViews.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TProcess;
class TModule;

// Lists the modules and mappings of aProc on its own thread.
class TModScanThread : public TCoreScanThread {
public:
    using TCoreScanThread::TCoreScanThread;
    TProcess* aProc = nullptr;  // the target, not owned

protected:
    void Execute() override;
};

// Runs the hook scan of aProc (the base's target, set before Start) on its
// own thread, with the switches the options give at its start.
class THookScanThread : public TCoreScanThread {
public:
    using TCoreScanThread::TCoreScanThread;

protected:
    void Execute() override;
};

class TfrmMain : public TLogSink {
public:
    // Creates the window and its controls, then runs FormCreate. The window
    // is shown by Show().
    TfrmMain();
    ~TfrmMain() override;
    TfrmMain(const TfrmMain&) = delete;
    TfrmMain& operator=(const TfrmMain&) = delete;

    HWND Handle = nullptr;
    void Show();
    std::wstring Caption() const;

    // --- Controls -------------------------------------------------------
    TContainer Client;
    TPageControl pgMain;
    TContainer tsProcesses, tsHooks, tsLog, tsOptions;
    TStatusBar sbStatus;
    TProgressBar pgBar;
    TImageList imgProcs;

    // "Processes/Modules"
    TListView lvProcesses;
    TStaticText lbProc;
    TListView lvModules;
    TCheckBox cbVirtual, cbInjection;
    TButton btRefreshProcs, btScan;
    TCheckBox cbShowFile, cbExecutable;
    TStaticText imgUnknown;
    TPopupMenu ppModules;
    int RefreshModulelist1 = 0, CopyLines1 = 0, CopyLines2 = 0, DumpModule1 = 0, Check1 = 0, Uncheck1 = 0;

    // "Hooks": its rows are the findings of the scanned process, kept in
    // HookRows; the control asks for the rows it draws.
    TOwnerDataListView lvHooks;
    THookRows HookRows;
    TGroupBox gpFilter;
    TCheckBox cbPatches, cbRelocs, cbHW, cbTables;
    TPopupMenu ppHooks;
    int MenuItem1 = 0;

    // "Log"
    TRichLog memLog;
    TButton btClearLog, btCopytoClipBoard;

    // "Global Options"
    TGroupBox gpOptions;
    TCheckBox cbCorDllMain, cbWritable;
    TStaticText lbDiscard;
    TSpinEdit seBytes;
    TContainer pCredits;
    std::vector<std::unique_ptr<TStaticText>> CreditLabels;
    std::vector<HWND> CreditLinks;

    std::wstring sdDumpModuleInitialDir;

    // --- State ----------------------------------------------------------
    bool bLockModScan = false;
    bool SortReverse = false;
    int32_t SortColumn = 0;
    bool SortReverseH = false;
    int32_t SortColumnH = 0;
    bool SortReverseP = false;
    int32_t SortColumnP = 0;

    // --- TLogSink -------------------------------------------------------
    void AddLogLine(const std::wstring& text, COLORREF colour, bool bold) override;
    void SetStatusText(const std::wstring& text) override;
    void SetProgressPosition(int32_t pos) override;
    void SetProgressMax(int32_t max) override;
    void StepProgress() override;
    int32_t AddProcessIcon(HICON icon) override;

    // --- Handlers -------------------------------------------------------
    void FormCreate();
    void FormClose();
    void btRefreshProcsClick();
    void lvProcessesSelectItem(int item, bool selected);
    void RefreshModulelist1Click();
    void cbModulesClick();
    void lvModulesItemChecked(int item);
    void Check1Click();
    void Uncheck1Click();
    bool lvModulesChanging(const NMLISTVIEW& nm);  // False refuses the change
    void lvModulesSelectItem(int item, bool selected);
    void lvModulesContextPopup(POINT screen);
    LRESULT lvProcesses2CustomDrawItem(NMLVCUSTOMDRAW& cd);
    LRESULT lvModulesCustomDrawItem(NMLVCUSTOMDRAW& cd);
    LRESULT lvHooksCustomDrawItem(NMLVCUSTOMDRAW& cd);
    void lvProcessesColumnClick(int column);
    void lvModulesColumnClick(int column);
    void lvHooksColumnClick(int column);
    int lvProcessesCompare(LPARAM d1, const std::vector<std::wstring>& t1, LPARAM d2,
                           const std::vector<std::wstring>& t2) const;
    int lvModulesCompare(const std::vector<std::wstring>& t1, const std::vector<std::wstring>& t2) const;
    int lvHooksCompare(const THook& h1, const THook& h2) const;
    void LockControls();
    void UnlockControls();

    void btScanClick();
    void cbRelocsClick();
    void cbKernelbaseClick();
    void lvHooksContextPopup(POINT screen);
    void btClearLogClick();
    void btCopytoClipBoardClick();
    void CopyLines1Click();
    void CopyLines2Click();
    void MenuItem1Click();
    void DumpModule1Click();

    void SortProcesses();
    void SortModules();
    void SortHooks();
    void ClearHookView();
    // One row per finding of the target's list, in list order; returns the count.
    int FillHookView(TProcess* p);

    // Writes the window's place and every setting; on failure reports the
    // file once (through ShowError) and returns False.
    bool SaveSettings();

    // How the close handler ends the program, and how errors are shown
    // (tests replace them).
    std::function<void(UINT)> ExitProc;
    std::function<void(const std::wstring& text, const std::wstring& caption)> ShowError;
    // The dump's save dialog: fileName holds the proposed name and receives
    // the chosen path; False when the user cancels.
    std::function<bool(std::wstring& fileName, const std::wstring& pattern)> AskDumpFile;

    LRESULT WndProc(UINT msg, WPARAM w, LPARAM l);

private:
    void CreateControls();
    void CreateProcessesPage();
    void CreateHooksPage();
    void CreateLogPage();
    void CreateOptionsPage();
    void FillModuleView(TProcess* p);
    LRESULT OnNotify(NMHDR* nm);
    void OnCommand(int id, int code, HWND ctl);
    bool ModuleFromRow(int item, TModule*& m) const;

    HFONT FFont = nullptr, FBoldRowFont = nullptr, FProcFont = nullptr, FBoldLabelFont = nullptr,
          FLinkFont = nullptr, FLogFont = nullptr;
    HBRUSH FFormBrush = nullptr;
    HICON FRetryIcon = nullptr, FScanIcon = nullptr, FUnknownIcon = nullptr;
    bool FInCheckUpdate = false;
};

extern TfrmMain* frmMain;
extern TIniFile* g_IniFile;

// The file's version as "a.b.c.d", or an empty text when it has none. A
// blank name means the program's own file.
std::wstring GetFileVersion(const std::wstring& fileName);

// Waits while dispatching messages; returns early once the application is
// ending. Synchronous calls of workers are served as soon as they are queued.
void Delay(int32_t Milliseconds);

// The path with its extension replaced (the settings file beside the
// program, whose path ProgramPath gives).
std::wstring ChangeFileExt(const std::wstring& path, const std::wstring& ext);
