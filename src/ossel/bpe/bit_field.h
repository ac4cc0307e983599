// BitField: a fixed-size bit set over byte positions, used by the adaptive merge (live part
// starts) and the backtracking encoder (positions where an encoding may still end).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "ossel/base/panic.h"

namespace ossel::bpe {

// Bit i lives in word i / 64 at bit i % 64 (least significant first). Up to kInlineBits bits
// are stored inside the object, so the short pieces that make up most text allocate nothing.
// An index at or beyond size() panics (an internal invariant of the callers).
class BitField {
 public:
  static constexpr std::size_t kInlineBits = 512;

  // `bit_count` bits, all set when `all_set`, else all clear.
  BitField(std::size_t bit_count, bool all_set) : bit_count_(bit_count) {
    std::size_t words = (bit_count + 63) / 64;
    if (words > kInlineBits / 64) {
      heap_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
      words_ = heap_.get();
    } else {
      words_ = inline_;
    }
    std::uint64_t fill = all_set ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < words; ++i) words_[i] = fill;
  }
  BitField(const BitField&) = delete;
  BitField& operator=(const BitField&) = delete;

  std::size_t size() const noexcept { return bit_count_; }

  void set(std::size_t i) {
    check(i);
    words_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  void clear(std::size_t i) {
    check(i);
    words_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  }
  bool test(std::size_t i) const {
    check(i);
    return (words_[i / 64] >> (i % 64)) & 1;
  }

  // The smallest set index greater than i, or nothing. i may be any value.
  std::optional<std::size_t> next_set_after(std::size_t i) const noexcept {
    std::size_t start = i + 1;
    if (i >= bit_count_ || start >= bit_count_) return std::nullopt;
    std::size_t w = start / 64;
    std::uint64_t word = words_[w] & (~std::uint64_t{0} << (start % 64));
    std::size_t word_count = (bit_count_ + 63) / 64;
    while (true) {
      if (word != 0) {
        std::size_t found = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
        if (found >= bit_count_) return std::nullopt;
        return found;
      }
      if (++w >= word_count) return std::nullopt;
      word = words_[w];
    }
  }

  // The largest set index smaller than i, or nothing. i may be any value.
  std::optional<std::size_t> prev_set_before(std::size_t i) const noexcept {
    if (i == 0 || bit_count_ == 0) return std::nullopt;
    std::size_t last = (i - 1 < bit_count_) ? i - 1 : bit_count_ - 1;
    std::size_t w = last / 64;
    std::uint64_t word = words_[w] & (~std::uint64_t{0} >> (63 - last % 64));
    while (true) {
      if (word != 0) return w * 64 + 63 - static_cast<std::size_t>(std::countl_zero(word));
      if (w == 0) return std::nullopt;
      word = words_[--w];
    }
  }

 private:
  void check(std::size_t i) const {
    if (i >= bit_count_) [[unlikely]] {
      panic("BitField: index out of range");
    }
  }

  std::size_t bit_count_;
  std::uint64_t* words_;
  std::unique_ptr<std::uint64_t[]> heap_;
  std::uint64_t inline_[kInlineBits / 64];
};

}  // namespace ossel::bpe
