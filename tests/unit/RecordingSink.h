// A log sink that records what it is asked to do, and on which thread.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Classes.h"
#include "uLog.h"

struct RecordedLine {
    std::wstring text;
    COLORREF colour;
    bool bold;
    DWORD thread;
};

class RecordingSink : public TLogSink {
public:
    void AddLogLine(const std::wstring& text, COLORREF colour, bool bold) override {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back({text, colour, bold, GetCurrentThreadId()});
    }
    void SetStatusText(const std::wstring& text) override {
        std::lock_guard<std::mutex> g(lock);
        status.push_back(text);
        statusThreads.push_back(GetCurrentThreadId());
    }
    void SetProgressPosition(int32_t pos) override {
        std::lock_guard<std::mutex> g(lock);
        position = pos;
    }
    void SetProgressMax(int32_t max) override {
        std::lock_guard<std::mutex> g(lock);
        progressMax = max;
    }
    void StepProgress() override {
        std::lock_guard<std::mutex> g(lock);
        position += 10;
    }
    int32_t AddProcessIcon(HICON) override { return 0; }

    size_t LineCount() {
        std::lock_guard<std::mutex> g(lock);
        return lines.size();
    }

    std::mutex lock;
    std::vector<RecordedLine> lines;
    std::vector<std::wstring> status;
    std::vector<DWORD> statusThreads;
    int32_t position = -1;
    int32_t progressMax = -1;
};

// Installs a fresh sink for one test and removes it afterwards; the test's
// thread is the window thread.
class SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMainThreadID(GetCurrentThreadId());
        SetLogSink(&sink);
    }
    void TearDown() override { SetLogSink(nullptr); }

    // The text after the "[hh:mm:ss] " stamp.
    static std::wstring Body(const std::wstring& line) { return line.size() >= 11 ? line.substr(11) : L""; }
    static bool HasStamp(const std::wstring& line) {
        if (line.size() < 11) return false;
        const wchar_t* p = L"[dd:dd:dd] ";
        for (size_t i = 0; i < 11; ++i) {
            if (p[i] == L'd' ? !iswdigit(line[i]) : line[i] != p[i]) return false;
        }
        return true;
    }

    RecordingSink sink;
};
