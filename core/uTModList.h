// The module model of a target process: its loader modules, mapped files,
// unlinked images, executable regions and api-set entries.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RTL.h"  // UpperAsciiW, UpperAscii

class TProcess;
class TCoreScanThread;
class TIntList;
class TRelocList;
namespace kvsym {
struct TSymbolInfo;
}

enum eModType {
    modLinkedImage = 0,
    modFile = 1,
    modUnlinkedImage = 2,
    modExecutable = 3,
    modSelfReference = 4,      // reserved
    modIntermodReference = 5,  // reserved
    modDiscard = 6,
    modVirtual = 7
};

// One module, mapped file, executable region or api-set entry of a target.
// Owns nothing: the scan driver releases the scan-time fields.
class TModule {
public:
    TProcess* OwnerProcess = nullptr;  // nullptr for api-set entries
    std::wstring ModuleName;
    std::wstring ModulePath;
    int64_t ModuleBase = 0;  // a 32-bit target's addresses zero-extended
    int64_t ModuleSize = 0;
    eModType ModState = modLinkedImage;
    eModType ModBackup = modLinkedImage;
    bool isMainMod = false;
    std::wstring VirtualName;  // modVirtual: the host module's file name

    // Scan time (filled and released by the scan driver and the detectors).
    std::string SymHandle;
    // The file the scan compares with: the kernel's name of the image
    // mapped at ModuleBase, not what the target's loader list says.
    std::wstring FilePath;
    TModule* DupMod = nullptr;
    void* pMem = nullptr;
    uint64_t MemSize = 0;   // bytes in pMem (the size listed when it was read)
    void* pDisc = nullptr;
    uint64_t DiscSize = 0;  // readable bytes of the view from IDH
    PIMAGE_DOS_HEADER IDH = nullptr;
    PIMAGE_NT_HEADERS32 INH32 = nullptr;
    PIMAGE_NT_HEADERS64 INH64 = nullptr;
    PIMAGE_SECTION_HEADER SEC = nullptr;
    int32_t nBase = 0;
    TIntList* OrdList = nullptr;
    HANDLE hFile = nullptr;
    int32_t ipCount = 0;
    bool ipIgnore = false;
    bool ipSet = false;
    bool ValidPE = false;
    TRelocList* Relocs = nullptr;

    // Symbol texts (8-bit, system code page). Address is inside the local
    // image pDisc; the fallback texts show the target address.
    std::string GetSymbolForVA(int64_t Address, bool bToggle, bool b64Address);
    std::string GetSymbolForVAInternal(int64_t AddrInternal, int64_t Address, bool bToggle, bool b64Address);
    // The engine's record for Address in the local image, or nullptr; the
    // caller frees it with FreeSymbolRecord.
    kvsym::TSymbolInfo* GetSSymbolForVA(int64_t Address);
};

void FreeSymbolRecord(kvsym::TSymbolInfo* rec);

// Owning list of TModule.
class TModList {
public:
    TModList();
    ~TModList();
    TModList(const TModList&) = delete;
    TModList& operator=(const TModList&) = delete;

    int32_t Count() const { return static_cast<int32_t>(FList.size()); }
    TModule* GetItem(int32_t Index) const { return FList.at(static_cast<size_t>(Index)); }
    TModule* operator[](int32_t Index) const { return GetItem(Index); }
    int32_t Add(TModule* m);  // takes ownership
    void Delete(int32_t Index);
    void Clear();
    std::vector<TModule*>::const_iterator begin() const { return FList.begin(); }
    std::vector<TModule*>::const_iterator end() const { return FList.end(); }

    // Look-ups skip modDiscard entries.
    bool InList(int64_t BaseAddress) const;
    TModule* GetModuleByBaseAddress(int64_t BaseAddress) const;
    // First entry with ModuleBase <= Address < ModuleBase + ModuleSize.
    TModule* GetModuleByPointer(int64_t Address) const;
    // Names compare with ASCII letters upper-cased.
    TModule* GetModuleByName(const std::wstring& Name) const;
    // Searched from the end: the latest homonym wins. While the scan's index
    // stands it answers from there.
    TModule* GetModuleBySymHandle(const std::string& Name) const;

    // Scan time: an index of the entries' SymHandles, so that a scan's
    // look-ups by name cost the same with thousands of homonyms or regions.
    // Built once per scan, while no entry changes its ModState; SymHandles
    // are then set through SetSymHandle. Add, Delete and Clear drop it.
    void IndexSymHandles();
    void DropSymHandleIndex();
    void SetSymHandle(TModule& m, const std::string& Name);
    // The most "_" that a SymHandle in the index appends to Name, a name
    // that does not end in "_" (0 when none, and always 0 without the index).
    int32_t HomonymDepth(const std::string& Name) const;

    // Replaces the list with the loader's modules of OwnerProcess.
    void GetModules(TProcess* OwnerProcess, TCoreScanThread* aThread);
    // Appends unlinked images, mapped files, executable regions and (on
    // Windows 7) api-set entries; returns the count of image and mapped
    // entries made.
    int32_t GetMappings(TProcess* OwnerProc, TCoreScanThread* aThread);

    // Regions of the target's whole space that the last listing walked
    // through the server (64-bit targets), -1 when none did: what a walk of
    // it costs at scan time.
    int32_t LayoutRegions = -1;

private:
    struct TSymIndex;
    std::vector<TModule*> FList;
    std::unique_ptr<TSymIndex> FSymIndex;
    void IndexSymHandle(const TModule& m, int32_t pos);
};

// Text in the system code page (symbol texts are 8-bit).
std::string AnsiText(const std::wstring& w);
// And back: a text of the system code page as UTF-16.
std::wstring WideText(const std::string& s);

// The file part of a path: after its last backslash or colon.
std::wstring ExtractFilePart(const std::wstring& path);

// One name of the Windows 7 api-set map and its first host.
struct TApiSetName {
    std::wstring Name;  // without "api-" and ".dll"
    std::wstring Host;  // empty when the name has no value
};

enum class TApiSetResult { Ok, NoMap, UnknownVersion, Malformed };

// Reads a version-2 api-set map of size readable bytes; every offset and
// length is checked against size. Nothing is appended unless Ok.
TApiSetResult ParseApiSetMap(const void* map, size_t size, uint32_t& version, std::vector<TApiSetName>& out);

// The name buffer of the 32-bit mapping walk (65535 characters).
constexpr DWORD kFileNameChars = 65535;
extern wchar_t* fileName;
