// The scan driver's two workers. The driver itself is TProcess::GetHooks
// (declared with the process model, defined in uScanDriver.cpp): it prepares
// every image module of the target, runs these workers and the debug-register
// scan, and releases everything the scan made.
#pragma once

#include "uTProcList.h"

// Export pass over all modules, then import pass.
class TCoreScanTables : public TCoreScanThread {
public:
    using TCoreScanThread::TCoreScanThread;

protected:
    void Execute() override;
};

// Code patches and relocation hooks, module by module.
class TCoreScanPatches : public TCoreScanThread {
public:
    using TCoreScanThread::TCoreScanThread;

protected:
    void Execute() override;
};
