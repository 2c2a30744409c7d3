// The symbol engine: names for addresses and addresses for names in the
// file images the scanner maps into its own process, read from their export
// tables (and, for bare names, from the scanner's own modules). It offers
// the operations of the system's image-help engine with the same meaning and
// gives the same answers on every Windows and on Wine, for PE32 and PE32+
// images alike. Every operation runs under one lock.
#pragma once

#include <windows.h>

#include <cstdint>

#ifndef SYMFLAG_EXPORT
#define SYMFLAG_EXPORT 0x00000200
#endif
#ifndef SYMFLAG_FORWARDER
#define SYMFLAG_FORWARDER 0x00000400
#endif

namespace kvsym {

// The engine's symbol record, laid out as the image-help SYMBOL_INFO
// (88 bytes in both builds). Callers allocate it with room for MaxNameLen
// characters in Name.
struct TSymbolInfo {
    ULONG SizeOfStruct;  // 88
    ULONG TypeIndex;
    ULONG64 Reserved[2];
    ULONG Index;
    ULONG Size;
    ULONG64 ModBase;
    ULONG Flags;  // SYMFLAG_EXPORT, SYMFLAG_FORWARDER
    ULONG64 Value;
    ULONG64 Address;
    ULONG Register;
    ULONG Scope;
    ULONG Tag;
    ULONG NameLen;     // length of the full name
    ULONG MaxNameLen;  // room in Name, terminator included
    CHAR Name[1];
};
static_assert(sizeof(TSymbolInfo) == 88, "symbol record size");

// Returns the previous options; options have no effect on this engine.
DWORD SymSetOptions(DWORD options);
// Starts the engine for the scanner's own process (another process fails
// with ERROR_INVALID_HANDLE). A running engine is started afresh.
BOOL SymInitialize(HANDLE hProcess, PCSTR searchPath, BOOL invadeProcess);
// Registers the image view at base under moduleName. size 0 takes the extent
// of the view from the system. Returns base, or 0: last error 0 when an image
// at that base is already held, ERROR_BAD_EXE_FORMAT for a malformed image
// (one red log line), ERROR_INVALID_HANDLE before SymInitialize.
DWORD64 SymLoadModule(HANDLE hProcess, HANDLE hFile, PCSTR imageName, PCSTR moduleName, DWORD64 base,
                      DWORD size);
BOOL SymUnloadModule(HANDLE hProcess, DWORD64 base);
BOOL SymCleanup(HANDLE hProcess);
// The nearest export at or below address within a registered image.
BOOL SymFromAddr(HANDLE hProcess, DWORD64 address, DWORD64* displacement, TSymbolInfo* symbol);
// "REG!name", "REG!Ordinal<n>" (REG in any letter case) or a bare export
// name. Fails with ERROR_NOT_FOUND (1168) when the image is known but lacks
// the export, ERROR_MOD_NOT_FOUND (126) when no image is registered as REG.
BOOL SymFromName(HANDLE hProcess, PCSTR name, TSymbolInfo* symbol);

}  // namespace kvsym
