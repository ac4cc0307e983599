// Vocabularies of the fuzz targets: the o200k rank text from $OSSEL_VOCAB_DIR (default
// ../shared/vocab), the Harmony and o200k chat tokenizers built from it once, and a target's
// alphabet of sampled ids (its special tokens and text pieces). A tokenizer that cannot be built
// aborts the target.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/tokenizers/harmony.h"
#include "ossel/tokenizers/public_core_bpe.h"
#include "fuzz_steps.h"
#include "parse_outcome_checks.h"

namespace ossel::fuzz {

// The bytes of o200k_base.tiktoken in $OSSEL_VOCAB_DIR (default ../shared/vocab).
inline std::expected<std::string, IoError> read_o200k_rank_text() {
  const char* dir = std::getenv("OSSEL_VOCAB_DIR");
  return read_file(std::string(dir ? dir : "../shared/vocab") + "/o200k_base.tiktoken");
}

inline std::string o200k_rank_text(const char* target) {
  auto text = read_o200k_rank_text();
  check(text.has_value(), target, "o200k_base.tiktoken could not be read; set OSSEL_VOCAB_DIR");
  return *std::move(text);
}

// The Harmony tokenizer, built on the first call.
inline SharedTokenizer harmony_tokenizer(const char* target) {
  static const SharedTokenizer tokenizer = [&]() -> SharedTokenizer {
    auto built = build_harmony_tokenizer(o200k_rank_text(target));
    check(built.has_value(), target, "the Harmony tokenizer failed to build");
    return std::make_shared<const HarmonyTokenizer>(std::move(*built));
  }();
  return tokenizer;
}

// The o200k chat tokenizer, built on the first call.
inline SharedTokenizer o200k_chat_tokenizer(const char* target) {
  static const SharedTokenizer tokenizer = [&]() -> SharedTokenizer {
    auto built = build_o200k_base_chat_tokenizer(o200k_rank_text(target));
    check(built.has_value(), target, "the o200k chat tokenizer failed to build");
    return std::make_shared<const PublicCoreBPEEncoder>(std::move(*built));
  }();
  return tokenizer;
}

// The ids of the special tokens `names`, in order; a name the tokenizer lacks aborts.
inline std::vector<Rank> special_ids(const char* target, const ChatTokenizer& tokenizer,
                                     std::span<const std::string_view> names) {
  std::vector<Rank> ids;
  for (std::string_view name : names) {
    auto id = tokenizer.encode_special(name);
    check(id.has_value(), target, "a special token is missing");
    ids.push_back(*id);
  }
  return ids;
}

// The ids of each of `texts`, encoded as ordinary text.
inline std::vector<std::vector<Rank>> piece_ids(const char* target, const ChatTokenizer& tokenizer,
                                                std::span<const std::string_view> texts) {
  std::vector<std::vector<Rank>> pieces;
  for (std::string_view text : texts) {
    auto ids = tokenizer.encode_ordinary(text);
    check(ids.has_value(), target, "a piece failed to encode");
    pieces.push_back(*std::move(ids));
  }
  return pieces;
}

// The alphabet of `tokenizer`: the ids of the special tokens `markers` (each must exist) and
// the encodings of `pieces`; ids spread up to 64 past `vocabulary_size`.
inline SampledAlphabet load_alphabet(const char* target, SharedTokenizer tokenizer,
                                     Rank vocabulary_size,
                                     std::span<const std::string_view> markers,
                                     std::span<const std::string_view> pieces) {
  SampledAlphabet alphabet{std::move(tokenizer), vocabulary_size + 64, {}, {}};
  alphabet.markers = special_ids(target, *alphabet.tokenizer, markers);
  alphabet.pieces = piece_ids(target, *alphabet.tokenizer, pieces);
  return alphabet;
}

}  // namespace ossel::fuzz
