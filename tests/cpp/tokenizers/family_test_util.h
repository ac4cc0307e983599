// Helpers for the family tokenizer tests: gzip compression of test inputs, the shipped vocabulary
// files, and skipping when a family's vocabulary is absent from the build.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::testing {

// One gzip member holding `text` (header flags 0, mtime 0), as the embedded files are stored.
inline std::string gzip_compress(std::string_view text, int level = 1) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return {};
  }
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The first `line_count` lines of a rank text, each with its line feed.
inline std::string first_lines(std::string_view text, std::size_t line_count) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < line_count && end < text.size(); ++i) {
    const std::size_t nl = text.find('\n', end);
    end = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return std::string(text.substr(0, end));
}

// The concatenation of lists of ids.
inline std::vector<Rank> concat_ids(std::initializer_list<std::vector<Rank>> parts) {
  std::vector<Rank> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Whether a loader's failure says that the vocabulary was not embedded in this build.
// encode_ordinary that records a failure and yields no ids instead of stopping the test.
inline std::vector<Rank> encode(const ChatTokenizer& tokenizer, std::string_view text) {
  auto ids = tokenizer.encode_ordinary(text);
  EXPECT_TRUE(ids) << ids.error().to_string();
  return ids ? *ids : std::vector<Rank>{};
}

inline bool is_absent_from_build(const Status& status) {
  return status.canonical() == StatusCanonical::kNotFound &&
         status.message().find("absent from this build") != std::string::npos;
}

}  // namespace ossel::testing

// Evaluates a getter or loader into `var`; skips the test when its vocabulary was not embedded,
// fails it on any other error.
#define OSSEL_ASSIGN_OR_SKIP_ABSENT(var, expr)                       \
  auto var = (expr);                                                 \
  if (!var && ::ossel::testing::is_absent_from_build(var.error())) { \
    GTEST_SKIP() << var.error().message();                           \
  }                                                                  \
  ASSERT_TRUE(var) << var.error().to_string()
