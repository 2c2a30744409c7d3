// What the 64-bit test target puts into its memory, shared by the target and
// the tests that read it back.
#pragma once

#include <cstdint>

namespace hooktarget {

// Byte i of a filled block.
inline uint8_t Pattern(uint32_t seed, uint64_t i) { return uint8_t((i * 13u + seed * 41u + (i >> 8)) & 0xFF); }

// Seeds of the blocks the target reports (key in its report).
enum Seed : uint32_t {
    kSeedBuf = 1,       // "buf": 0x3000 bytes read-write
    kSeedBound = 2,     // "bound_base": two pages, read-write then read-only ("bound" is the second)
    kSeedResv = 3,      // "resv": one committed page, then three reserved ones
    kSeedNoAccess = 4,  // "noacc": one page, no access
    kSeedGuard = 5,     // "guard": one page, read-write guard
    kSeedExec = 6,      // "exec": one page, execute only
    kSeedHigh = 7,      // "high": 0x2000 bytes read-write, top-down (above 4 GiB)
    kSeedMapped = 8,    // "mapped": a view of a file of "mapped_size" bytes
};

inline constexpr uint32_t kPage = 0x1000;
inline constexpr uint32_t kBufSize = 0x3000;
inline constexpr uint32_t kHighSize = 0x2000;
inline constexpr uint32_t kResvPages = 4;
inline constexpr uint32_t kMappedSize = 0x2000;

// Debug registers set on the "dr_tid" thread (the target reports what it
// read back as dr0..dr3, dr7). dr7: L0 write 4 bytes, L1 read/write 8 bytes.
inline constexpr uint64_t kDr7 = 0x00BD0005;

}  // namespace hooktarget
