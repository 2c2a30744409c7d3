/*
 * Tests the log procedures through SinkTest, whose recording sink stores each written line with
 * its text, colour, weight and thread, and also each status text. Line procedures prefix the
 * 11-character stamp from TimeStamp, status procedures write status text only, and a format error
 * raises with nothing reaching the sink. Without a sink, logging does nothing. SysErrorMessage and
 * the 260-character cut done by LogText and LogTexts are checked last.
 */
#include <gtest/gtest.h>

#include "RecordingSink.h"

namespace {

TEST(TimeStamp, HasFixedForm) {
    std::wstring s = TimeStamp();
    // The stamp is "[hh:mm:ss] ": a bracket, three two-digit fields split by colons, a closing
    // bracket and a space, 11 characters in all.
    ASSERT_EQ(s.size(), 11u);
    SYSTEMTIME t;
    GetLocalTime(&t);
    int h = std::stoi(s.substr(1, 2)), m = std::stoi(s.substr(4, 2)), sec = std::stoi(s.substr(7, 2));
    EXPECT_TRUE(h >= 0 && h <= 23 && m >= 0 && m <= 59 && sec >= 0 && sec <= 59) << s;
    EXPECT_EQ(s[0], L'[');
    EXPECT_EQ(s[3], L':');
    EXPECT_EQ(s[6], L':');
    EXPECT_EQ(s.substr(9), L"] ");
}

using LogLineTest = SinkTest;

TEST_F(LogLineTest, EachProcedureWritesStampedLineInItsColourAndWeight) {
    struct Case {
        const char* name;
        void (*write)();
        const wchar_t* body;
        COLORREF colour;
        bool bold;
    };
    // Plain and bold lines are black, LogB and FLogB lines blue, FLogR lines red and FLogG lines
    // green.
    const Case cases[] = {
        {"Log", [] { Log(L"plain"); }, L"plain", RGB(0, 0, 0), false},
        {"LogBold", [] { LogBold(L"heading"); }, L"heading", RGB(0, 0, 0), true},
        {"LogB", [] { LogB(L"info"); }, L"info", RGB(0, 0, 255), false},
        {"FLogB", [] { FLogB(L"Found %d", GA(3)); }, L"Found 3", RGB(0, 0, 255), false},
        {"FLogR", [] { FLogR(L"Failed mapping: %s", {L"C:\\x.dll"}); }, L"Failed mapping: C:\\x.dll",
         RGB(255, 0, 0), false},
        {"FLogG", [] { FLogG(L"ok %s", GA("yes")); }, L"ok yes", RGB(0, 128, 0), false},
        {"FLogBold", [] { FLogBold(L"Getting Modules for [%d] %s", GA(4, L"a.exe")); },
         L"Getting Modules for [4] a.exe", RGB(0, 0, 0), true},
        {"LogEmpty", [] { Log(L""); }, L"", RGB(0, 0, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.lines.clear();
        c.write();
        ASSERT_EQ(sink.lines.size(), 1u);
        const RecordedLine& l = sink.lines[0];
        EXPECT_TRUE(HasStamp(l.text)) << l.text.c_str();
        EXPECT_EQ(Body(l.text), c.body);
        // The line is the stamp plus the body and nothing else, so no line break is appended.
        EXPECT_EQ(l.text.size(), 11 + wcslen(c.body));
        EXPECT_EQ(l.colour, c.colour);
        EXPECT_EQ(l.bold, c.bold);
        // The line records the writing thread's id.
        EXPECT_EQ(l.thread, GetCurrentThreadId());
        EXPECT_TRUE(sink.status.empty());
    }
}

TEST_F(LogLineTest, AttributesDoNotCarryOver) {
    LogBold(L"a");
    Log(L"b");
    FLogR(L"c", {});
    LogB(L"d");
    ASSERT_EQ(sink.lines.size(), 4u);
    // A bold line must not leave the next one bold, nor a red one leave the next one red.
    EXPECT_FALSE(sink.lines[1].bold);
    EXPECT_EQ(sink.lines[1].colour, clLogBlack);
    EXPECT_EQ(sink.lines[3].colour, clLogBlue);
}

TEST_F(LogLineTest, HexArgumentIsUpperCaseAfterLowerCaseX) {
    FLogR(L"0x%.8x", GA(255));
    ASSERT_EQ(sink.lines.size(), 1u);
    // A lowercase x still gives uppercase digits.
    EXPECT_EQ(Body(sink.lines[0].text), L"0x000000FF");
}

TEST_F(LogLineTest, StatusProceduresSetTextWithoutStampOrLine) {
    SlogF(L"Found %d modules.", GA(3));
    Slog(L"Idle.");
    // Status texts go to sink.status without a stamp and add no line.
    EXPECT_TRUE(sink.lines.empty());
    ASSERT_EQ(sink.status.size(), 2u);
    EXPECT_EQ(sink.status[0], L"Found 3 modules.");
    EXPECT_EQ(sink.status[1], L"Idle.");
}

TEST_F(LogLineTest, MismatchRaisesAndWritesNothing) {
    // Each call raises while formatting, so neither a line nor a status is written.
    EXPECT_THROW(FLogR(L"%d", GA("text")), EConvertError);
    EXPECT_THROW(FLogB(L"%s %s", GA(L"one")), EConvertError);
    EXPECT_THROW(SlogF(L"%x", GA(1.5)), EConvertError);
    EXPECT_TRUE(sink.lines.empty());
    EXPECT_TRUE(sink.status.empty());
}

DWORD WINAPI LogFromThread(LPVOID) {
    FLogR(L"worker %d", GA(2));
    return 0;
}

TEST(LogWithoutSink, DoesNothing) {
    // With the sink cleared, each procedure returns without output.
    SetLogSink(nullptr);
    Log(L"nobody listens");
    FLogR(L"%d", GA(1));
    Slog(L"status");
    // Also from another thread: it must neither crash nor wait for anyone.
    HANDLE h = CreateThread(nullptr, 0, LogFromThread, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    // The worker must finish, so a log call does not block when no sink is set.
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    CloseHandle(h);
    EXPECT_EQ(GetLogSink(), nullptr);
}

TEST(SysErrorMessage, TrimmedAndNeverEmpty) {
    for (DWORD code : {DWORD(2), DWORD(5), DWORD(0x7FFFFFF0)}) {
        // Each result is non-empty, with any trailing period, spaces and line breaks removed.
        std::wstring s = SysErrorMessage(code);
        ASSERT_FALSE(s.empty());
        wchar_t last = s.back();
        EXPECT_TRUE(last != L'.' && last != L' ' && last != L'\n' && last != L'\r') << code;
    }
}

TEST(LogText, TargetTextsAreCutAfter260Characters) {
    // A UTF-16 high and low surrogate, which form a pair that must not be split.
    const std::wstring hi(1, wchar_t(0xD83D)), lo(1, wchar_t(0xDE00));
    struct Case {
        const char* what;
        std::wstring in, out;
    } cases[] = {
        {"empty", L"", L""},
        {"short", L"KERNEL32.dll", L"KERNEL32.dll"},
        {"exactly 260", std::wstring(260, L'a'), std::wstring(260, L'a')},
        {"261", std::wstring(261, L'a'), std::wstring(260, L'a') + L"..."},
        {"60,005", std::wstring(60005, L'b'), std::wstring(260, L'b') + L"..."},
        {"a pair across the cut", std::wstring(259, L'c') + hi + lo + L"d", std::wstring(259, L'c') + L"..."},
    };
    // Beyond 260 characters, the text is cut to 260 and "..." is added. When the pair sits at
    // positions 260 and 261, the cut also drops the high surrogate, leaving 259 characters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LogText(c.in), c.out);
        const std::string narrow(c.in.size(), 'x');
        // The narrow overload gets text of the same length and cuts at the same count.
        EXPECT_EQ(LogText(narrow), c.in.size() > 260 ? std::string(260, 'x') + "..." : narrow);
    }
    // Every text of an argument array is cut; numbers stay as they are.
    const TVarRecArray a = LogTexts(GA(std::wstring(300, L'w'), 7, std::string(300, 'n')));
    // The number 7 passes through unchanged.
    EXPECT_EQ(Format(L"%s %d %s", a), std::wstring(260, L'w') + L"... 7 " + std::wstring(260, L'n') + L"...");
}

}  // namespace
