// A flat byte image of an engine's vocabulary tables, so that tables computed once (when the
// library is built) can be loaded by copying arrays instead of being computed again.
//
// The image is a sequence of fields: unsigned 64-bit words and arrays of trivially copyable
// elements (a word holding the element count, then the elements, padded to a multiple of 8 bytes, so every word stays 8-aligned). Writer and
// reader must agree on the sequence; the image is only ever read by the build of the library
// that wrote it. The reader checks every length against what is left, so a short or damaged
// image reads as a failure, never out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace ossel::bpe {

// Whether two contiguous containers of trivially copyable elements hold the same bytes (for the
// equality of tables in tests; the element types may have no operator==).
template <class A, class B>
bool same_bytes(const A& a, const B& b) {
  using T = typename A::value_type;
  static_assert(std::is_trivially_copyable_v<T>);
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(),
                                                           a.size() * sizeof(T)) == 0);
}

class TableImageWriter {
 public:
  void put_word(std::uint64_t value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }

  template <class T>
  void put_array(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T>);
    put_word(items.size());
    bytes_.append(reinterpret_cast<const char*>(items.data()), items.size_bytes());
    bytes_.resize((bytes_.size() + 7) / 8 * 8, '\0');
  }

  const std::string& bytes() const noexcept { return bytes_; }

 private:
  std::string bytes_;
};

class TableImageReader {
 public:
  explicit TableImageReader(std::string_view image) : rest_(image) {}

  // False once any read has run past the end; every later read then fails too.
  bool ok() const noexcept { return ok_; }
  bool at_end() const noexcept { return ok_ && rest_.empty(); }

  std::uint64_t get_word() {
    std::uint64_t value = 0;
    if (!ok_ || rest_.size() < sizeof value) return fail(), 0;
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return value;
  }

  // Replaces `out`'s contents with the next array. `out` is any vector-like container of T.
  template <class Vector>
  bool get_array(Vector& out) {
    using T = typename Vector::value_type;
    static_assert(std::is_trivially_copyable_v<T>);
    const std::uint64_t count = get_word();
    if (!ok_ || count > rest_.size() / sizeof(T)) return fail(), false;
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
    const std::size_t padded = (bytes + 7) / 8 * 8;
    if (padded > rest_.size()) return fail(), false;
    out.resize(static_cast<std::size_t>(count));
    if (bytes > 0) std::memcpy(static_cast<void*>(out.data()), rest_.data(), bytes);
    rest_.remove_prefix(padded);
    return true;
  }

 private:
  void fail() noexcept {
    ok_ = false;
    rest_ = {};
  }

  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace ossel::bpe
