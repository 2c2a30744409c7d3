// Runs a hook scan of a target on a worker thread, as the window's scan does,
// while this thread serves the worker's marshalled calls.
#pragma once

#include "Classes.h"
#include "uTHookList.h"
#include "uTProcList.h"

inline void ScanHooks(TProcess& p, bool bPatches = true, bool bTables = true, bool bHWBP = true) {
    struct Worker : TCoreScanThread {
        TProcess* p;
        bool bPatches, bTables, bHWBP;
        Worker(TProcess* p, bool a, bool b, bool c) : TCoreScanThread(true), p(p), bPatches(a), bTables(b), bHWBP(c) {}
        void Execute() override { p->GetHooks(bPatches, bTables, bHWBP, this); }
    } w(&p, bPatches, bTables, bHWBP);
    w.Start();
    while (!w.Finished()) CheckSynchronize(10);
    w.WaitFor();
}
