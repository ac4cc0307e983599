// SipHash-1-3 against values CPython 3.11 computes for bytes under PYTHONHASHSEED=0 (its
// hash of bytes is SipHash-1-3 with a zero key, read as a signed 64-bit integer).
#include "ossel/base/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace ossel {
namespace {

std::int64_t zero_key_hash(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return static_cast<std::int64_t>(siphash13(0, 0, bytes));
}

TEST(SipHash13, MatchesCpythonBytesHashUnderTheZeroKey) {
  struct Case {
    std::string_view bytes;
    std::int64_t expected;
  };
  const Case cases[] = {
      // four-byte little-endian ids, the enumeration hash input
      {std::string_view("\x00\x00\x00\x00", 4), -3737345886862931216},
      {std::string_view("\x01\x00\x00\x00", 4), 1742378985846435984},
      {std::string_view("\x04\x00\x00\x00", 4), -2881533547707868124},
      {std::string_view("\xff\xff\xff\xff", 4), 5963905586759915234},
      {std::string_view("\xff\xff\xff\x7f", 4), -1148173049298205346},
      // a partial block, one block and a partial one, two full blocks and an empty last block
      {"abcdefg", 7904145750247929094},
      {"abcdefghi", -532774252720507163},
      {"abcdefghijklmnop", -7712962755478248686},
  };
  for (const Case& c : cases) EXPECT_EQ(zero_key_hash(c.bytes), c.expected) << c.bytes.size();
}

}  // namespace
}  // namespace ossel
