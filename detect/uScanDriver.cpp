#include "uScanDriver.h"

void TProcess::GetHooks(bool, bool, bool, TCoreScanThread*) {}
void TCoreScanTables::Execute() {}
void TCoreScanPatches::Execute() {}
