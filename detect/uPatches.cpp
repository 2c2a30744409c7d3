#include "uPatches.h"

void GetPatches(TProcess*, TModule*, TCoreScanThread*) {}
