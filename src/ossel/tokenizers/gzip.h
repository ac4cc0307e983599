// Decompression of one gzip member (header, DEFLATE data, CRC-32 and length trailer) through
// zlib, for the vocabularies that are embedded compressed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ossel/base/status.h"

namespace ossel {

// Inflates the gzip member at the start of `compressed` into one buffer. zlib checks the header,
// and the CRC-32 and the length of the trailer against the inflated bytes. Bytes after the end
// of the member are not read.
//
// Failures are I/O errors, as a stream reader reports them: kInvalidData with zlib's text for a
// bad header, corrupt DEFLATE data or a trailer mismatch ("incorrect header check",
// "invalid distance too far back", "incorrect data check", "incorrect length check", ...);
// kUnexpectedEof "unexpected end of file" when the input ends inside the member.
// The output grows geometrically from an estimate bounded by the input size; the trailer's
// declared length is only a hint and is never trusted beyond DEFLATE's maximal ratio.
std::expected<std::string, IoError> gunzip(std::string_view compressed);

}  // namespace ossel
