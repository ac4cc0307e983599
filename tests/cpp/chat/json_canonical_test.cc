// Canonical member order of JSON values.
#include "ossel/chat/json_canonical.h"

#include <gtest/gtest.h>

#include "ossel/base/json.h"

namespace ossel {
namespace {

// The cases show key order: "Z" before "a", "a" before "ab", and "é" after "z", which is
// consistent with byte order. Objects inside arrays and nested objects are sorted too, while
// scalars, empty containers and a 23-digit integer come through unchanged.
TEST(CanonicalizeJsonValue, SortsObjectsAtEveryDepth) {
  struct Case {
    const char* input;
    const char* output;  // compact JSON
  };
  const Case cases[] = {
      {R"({"b": 1, "a": {"d": 2, "c": 3}})", R"({"a":{"c":3,"d":2},"b":1})"},
      {R"([{"b": 1, "a": 2}, {"z": [{"y": 1, "x": 2}]}])",
       R"([{"a":2,"b":1},{"z":[{"x":2,"y":1}]}])"},
      {R"({"a": 1, "Z": 2})", R"({"Z":2,"a":1})"},
      {R"({"ab": 1, "a": 2})", R"({"a":2,"ab":1})"},
      {R"({"é": 1, "z": 2})", R"({"z":2,"é":1})"},
      {R"({})", R"({})"},
      {R"([])", R"([])"},
      {R"(12345678901234567890123)", R"(12345678901234567890123)"},
      {R"(-1.5)", R"(-1.5)"},
      {R"("text")", R"("text")"},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.input);
    ASSERT_TRUE(value.has_value()) << c.input;
    // The parsed value is moved in and the sorted value is returned.
    const json::Value sorted = canonicalize_json_value(std::move(*value));
    EXPECT_EQ(json::to_string(sorted), c.output) << c.input;
  }
}

}  // namespace
}  // namespace ossel
