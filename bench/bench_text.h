// Texts for the benchmark programs: a corpus file read as bytes, cut into consecutive pieces.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

#include "ossel/base/utf8.h"

namespace ossel::bench {

// The bytes of `path`; generated text when it cannot be read.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (!text.empty()) return text;
  std::string out;
  while (out.size() < 200'000) {
    out += "the model answers with a short note about données und 例えば tokens ";
  }
  return out;
}

// Consecutive pieces of a text, each cut at a character boundary, starting over at the end.
class Pieces {
 public:
  explicit Pieces(std::string text) : text_(std::move(text)) {}
  std::string next(std::size_t bytes) {
    if (offset_ + bytes >= text_.size()) offset_ = 0;
    const std::size_t end = utf8::prev_char_boundary(text_, offset_ + bytes);
    std::string out = text_.substr(offset_, end - offset_);
    offset_ = end;
    return out;
  }

 private:
  std::string text_;
  std::size_t offset_ = 0;
};

}  // namespace ossel::bench
