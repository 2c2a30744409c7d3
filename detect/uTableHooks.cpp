#include "uTableHooks.h"

void ScanEAT(TProcess*, TModule*, TCoreScanThread*) {}
void ScanIAT(TProcess*, TModule*, const void*, const void*, TCoreScanThread*) {}
