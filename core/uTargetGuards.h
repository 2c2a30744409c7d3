// Scoped ownership of what the listers open through TargetOS(): handles and
// server views are released when the scope ends, also when an exception
// passes through it.
#pragma once

#include <windows.h>

#include "uTargetOS.h"

class TTargetHandle {
public:
    explicit TTargetHandle(HANDLE h) : FOs(TargetOS()), FHandle(h) {}
    ~TTargetHandle() {
        if (Valid()) FOs.CloseHandle(FHandle);
    }
    TTargetHandle(const TTargetHandle&) = delete;
    TTargetHandle& operator=(const TTargetHandle&) = delete;

    HANDLE Get() const { return FHandle; }
    bool Valid() const { return FHandle != nullptr && FHandle != INVALID_HANDLE_VALUE; }

private:
    TTargetOS& FOs;
    HANDLE FHandle;
};

class TTargetView {
public:
    TTargetView() : FOs(TargetOS()) {}
    ~TTargetView() { FOs.ReleaseView(FView); }
    TTargetView(const TTargetView&) = delete;
    TTargetView& operator=(const TTargetView&) = delete;

    // Where a query puts the view.
    const void** Out() { return &FView; }
    const void* Get() const { return FView; }

private:
    TTargetOS& FOs;
    const void* FView = nullptr;
};
