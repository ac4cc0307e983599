// Allocator for the engine's large lookup tables: blocks of 2 MiB and more are aligned to 2 MiB
// and offered to the kernel for transparent huge pages, so that random reads across the tables
// (hash slots, trie nodes, pair map) stop missing the TLB on almost every access.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace ossel::bpe {

// A std::allocator replacement for std::vector. Small blocks come from operator new; blocks of
// kHugePageBytes or more from aligned_alloc, rounded up to whole huge pages and madvise'd with
// MADV_HUGEPAGE (a hint: where the kernel gives no huge pages, they are ordinary memory).
//
// Measured with bench/encode_file on o200k (30 MB of tables; best of 7 runs per 1.3 MB corpus
// file, interleaved with the build on 4 KiB pages): ja 33.9 -> 37.2 MB/s, ko 45.6 -> 50.4,
// zh 28.1 -> 32.0, mixed 27.7 -> 31.0, de 36.5 -> 38.8, code and en unchanged within noise.
// The rank map's slot table, the trie and the pair map are read at random several times per
// piece; with 4 KiB pages most of those reads also walk the page table. Prefetching each
// piece's slot eight pieces ahead of its lookup was also tried: it cut the slot lookup's share
// of the profile from 22% to 8% on de, but the wall time did not change (the backtracking
// encoder's trie and pair reads then dominate).
template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) return static_cast<T*>(::operator new(bytes));
    const std::size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void* p = std::aligned_alloc(kHugePageBytes, rounded);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugePageBytes) {
      ::operator delete(p);
    } else {
      std::free(p);
    }
  }

  template <class U>
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace ossel::bpe
