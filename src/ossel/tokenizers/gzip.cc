// gzip through zlib's inflate with gzip framing (window bits 16 + 15), which verifies the header
// and the CRC-32 and length trailer itself.
#include "ossel/tokenizers/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace ossel {
namespace {

// DEFLATE cannot expand data by more than about 1032:1, so a declared size beyond that is a
// lie and is not used to size the buffer.
constexpr std::size_t kMaxDeflateRatio = 1032;
// Largest chunk handed to zlib at once (its counters are 32-bit).
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// The ISIZE field of the trailer if the member fills the input exactly, else nothing useful:
// then the input length itself is the first guess.
std::size_t initial_capacity(std::string_view compressed) {
  std::size_t guess = compressed.size() * 3;
  if (compressed.size() >= 18) {
    std::uint32_t isize = 0;
    std::memcpy(&isize, compressed.data() + compressed.size() - 4, 4);  // little-endian hosts
    if (isize > 0 && isize / kMaxDeflateRatio <= compressed.size()) guess = isize;
  }
  return std::max<std::size_t>(guess, 64);
}

struct InflateStream {
  z_stream stream{};
  bool is_open = false;
  ~InflateStream() {
    if (is_open) inflateEnd(&stream);
  }
};

IoError data_error(const z_stream& stream, const char* fallback) {
  return IoError::custom(IoErrorKind::kInvalidData,
                         stream.msg != nullptr ? std::string(stream.msg) : std::string(fallback));
}

}  // namespace

std::expected<std::string, IoError> gunzip(std::string_view compressed) {
  InflateStream inflate_stream;
  z_stream& stream = inflate_stream.stream;
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(IoError::custom(IoErrorKind::kOther, "cannot start zlib inflate"));
  }
  inflate_stream.is_open = true;

  std::string out;
  out.resize(initial_capacity(compressed));
  std::size_t in_pos = 0;
  std::size_t out_len = 0;
  while (true) {
    if (out_len == out.size()) out.resize(out.size() * 2);
    const std::size_t in_chunk = std::min(compressed.size() - in_pos, kMaxChunk);
    const std::size_t out_chunk = std::min(out.size() - out_len, kMaxChunk);
    // zlib does not write through next_in; the cast only meets its pre-const signature.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + in_pos));
    stream.avail_in = static_cast<uInt>(in_chunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + out_len);
    stream.avail_out = static_cast<uInt>(out_chunk);
    const int rc = inflate(&stream, Z_NO_FLUSH);
    in_pos += in_chunk - stream.avail_in;
    out_len += out_chunk - stream.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // No progress: either the output is full (grow and go on) or the input is used up.
      if (stream.avail_out == 0) continue;
      if (in_pos == compressed.size()) {
        return std::unexpected(
            IoError::custom(IoErrorKind::kUnexpectedEof, "unexpected end of file"));
      }
      return std::unexpected(data_error(stream, "corrupt deflate stream"));
    }
    if (rc == Z_MEM_ERROR) {
      return std::unexpected(IoError::custom(IoErrorKind::kOther, "out of memory"));
    }
    return std::unexpected(data_error(stream, "corrupt deflate stream"));
  }
  out.resize(out_len);
  return out;
}

}  // namespace ossel
