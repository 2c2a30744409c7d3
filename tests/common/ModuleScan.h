// Lists a target's modules and mappings on a worker thread, as the window's
// module scan does, while this thread serves the worker's marshalled calls.
#pragma once

#include <cstdint>

#include "Classes.h"
#include "uTModList.h"
#include "uTProcList.h"

// Returns what GetMappings returned.
inline int32_t ScanModules(TProcess& p) {
    struct Worker : TCoreScanThread {
        TProcess* p;
        int32_t mapped = -1;
        explicit Worker(TProcess* p) : TCoreScanThread(true), p(p) {}
        void Execute() override {
            p->ModList->GetModules(p, this);
            mapped = p->ModList->GetMappings(p, this);
        }
    } w(&p);
    w.Start();
    while (!w.Finished()) CheckSynchronize(10);
    w.WaitFor();
    return w.mapped;
}
