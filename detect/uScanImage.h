// Bounded access to a module's two scan-time images: the file image (the
// view at IDH, DiscSize readable bytes) and the memory copy (pMem, MemSize
// bytes). The detectors read both only through these, so a hostile header,
// table or string can never lead a read outside either buffer.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "uTModList.h"

struct TImageSpan {
    const uint8_t* Base = nullptr;
    uint64_t Size = 0;

    bool InRange(uint64_t off, uint64_t len) const { return Base && off <= Size && len <= Size - off; }
    const uint8_t* Ptr(uint64_t off, uint64_t len) const { return InRange(off, len) ? Base + off : nullptr; }
    template <class T>
    bool Read(uint64_t off, T& out) const {
        const uint8_t* p = Ptr(off, sizeof(T));
        if (!p) return false;
        std::memcpy(&out, p, sizeof(T));
        return true;
    }
    // A zero-terminated 8-bit string of at most maxLen characters that ends
    // inside the span.
    bool ReadCString(uint64_t off, std::string& out, size_t maxLen = 4096) const {
        if (!InRange(off, 1)) return false;
        const uint64_t room = Size - off;
        const uint64_t lim = room < uint64_t(maxLen) + 1 ? room : uint64_t(maxLen) + 1;
        const void* z = std::memchr(Base + off, 0, size_t(lim));
        if (!z) return false;
        out.assign(reinterpret_cast<const char*>(Base + off), static_cast<const uint8_t*>(z) - (Base + off));
        return true;
    }
    // The offset of p in the span (p may be one past the end).
    bool OffsetOf(const void* p, uint64_t& off) const {
        const auto a = uintptr_t(p), b = uintptr_t(Base);
        if (!Base || a < b || a - b > Size) return false;
        off = a - b;
        return true;
    }
};

inline TImageSpan DiscSpan(const TModule& m) {
    return {reinterpret_cast<const uint8_t*>(m.IDH), m.IDH ? m.DiscSize : 0};
}
inline TImageSpan MemSpan(const TModule& m) { return {static_cast<const uint8_t*>(m.pMem), m.pMem ? m.MemSize : 0}; }

// The bytes a section covers in the image, as the loaders take them: its
// VirtualSize, or its SizeOfRawData when VirtualSize is 0.
inline uint32_t SectionSize(const IMAGE_SECTION_HEADER& sec) {
    return sec.Misc.VirtualSize ? sec.Misc.VirtualSize : sec.SizeOfRawData;
}

// The file image's NT headers as an offset from IDH (INH32 or INH64).
inline uint64_t DiscNtOffset(const TModule& m) {
    const void* nt = m.INH64 ? static_cast<const void*>(m.INH64) : static_cast<const void*>(m.INH32);
    uint64_t off = 0;
    return nt && DiscSpan(m).OffsetOf(nt, off) ? off : 0;
}

// Data directory entry index of the file image, read as the loader reads it:
// at its fixed place in the optional header, present only below
// NumberOfRvaAndSizes and when it lies inside the view. False when absent or
// when its VirtualAddress is 0.
inline bool DiscDirectory(const TModule& m, uint32_t index, IMAGE_DATA_DIRECTORY& out) {
    out = {};
    if (!m.INH32 && !m.INH64) return false;
    const TImageSpan disc = DiscSpan(m);
    const uint64_t nt = DiscNtOffset(m);
    const uint64_t optOff = nt + 4 + sizeof(IMAGE_FILE_HEADER);
    const uint64_t numOff = optOff + (m.INH64 ? offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes)
                                              : offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes));
    const uint64_t dirOff = optOff + (m.INH64 ? offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory)
                                              : offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory));
    DWORD count = 0;
    if (!disc.Read(numOff, count) || index >= count) return false;
    if (!disc.Read(dirOff + uint64_t(index) * sizeof(IMAGE_DATA_DIRECTORY), out)) {
        out = {};
        return false;
    }
    return out.VirtualAddress != 0;
}
