// Parser of the rank text, the vocabulary format of every tokenizer: one token per line, the
// token's bytes in standard base64, a blank, and its rank in decimal.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "ossel/base/status.h"
#include "ossel/bpe/rank_map.h"

namespace ossel {

// Parses `text` into the engine's vocabulary table (token bytes -> rank).
//
// Lines end with LF or CR LF (both removed); the last line may lack its end; empty lines are
// skipped but counted: line numbers in messages count every line from 0. A line is the base64
// token, one blank, and the rank as an unsigned 32-bit decimal number; anything after a second
// blank is ignored. A later line with the same token bytes replaces the earlier rank. Ranks are
// not checked for gaps or repeats here (the engine does).
//
// Failures, all INVALID_ARGUMENT:
//  - bad base64: the decoder's text, context "invalid base64 token on BPE vocab line {i}";
//  - no blank: "BPE vocab line {i} missing rank", no context;
//  - bad rank: "cannot parse integer from empty string", "invalid digit found in string" or
//    "number too large to fit in target type", context "invalid rank in BPE vocab line {i}".
// The text is read in place; nothing of it is copied besides the decoded token bytes.
StatusOr<bpe::RankMap> parse_rank_text(std::string_view text);

namespace detail {

// Why a text is not an unsigned 32-bit decimal number.
enum class IntParseError : std::uint8_t { kEmpty, kInvalidDigit, kPosOverflow };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view int_parse_error_text(IntParseError error);

// The standard unsigned reading: an optional leading '+', then decimal digits (leading zeros
// allowed). Digits are checked left to right, so an overflow before a bad digit reports the
// overflow.
std::expected<std::uint32_t, IntParseError> parse_u32(std::string_view text);

}  // namespace detail
}  // namespace ossel
