// Inline patches and relocation hooks: the code sections of a module's file
// image, rebased to where the target holds the module, against its memory
// copy.
#pragma once

class TProcess;
class TModule;
class TCoreScanThread;

// Scans one module (ValidPE with both images; others are passed over).
void GetPatches(TProcess* aProc, TModule* aMod, TCoreScanThread* aThread);
