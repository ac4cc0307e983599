// SipHash-1-3: the keyed 64-bit hash with one compression round per block and three
// finalisation rounds (the published SipHash construction with c = 1, d = 3), as CPython
// uses for str and bytes. Used where a hash must not depend on the process.
#pragma once

#include <cstdint>
#include <span>

namespace ossel {

// The 64-bit SipHash-1-3 of `data` under the key (k0, k1), both read as little-endian halves
// of the 128-bit key. Pure and allocation-free.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

}  // namespace ossel
