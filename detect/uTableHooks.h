// Export- and import-table hooks: each slot of a module's export address
// table and each entry of its import address tables, as the target holds
// them, against what the module's file and the modules it imports from say.
#pragma once

#include <cstdint>

class TProcess;
class TModule;
class TCoreScanThread;

// Compares the export address table of the memory copy with the file image's
// and leaves nBase and OrdList on the module for the import pass.
void ScanEAT(TProcess* aProc, TModule* aModule, TCoreScanThread* aThread);
// pIb: the first import descriptor in the file image (pDisc + the import
// directory's RVA; pDisc itself when there is none); rpIB: the same RVA in
// the memory copy.
void ScanIAT(TProcess* aProc, TModule* aModule, const void* pIb, const void* rpIB, TCoreScanThread* aThread);
