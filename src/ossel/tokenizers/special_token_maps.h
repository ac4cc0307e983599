// The three lookup tables of the tokenizers whose special tokens come from side tables (Kimi,
// DeepSeek): every alias (full spelling and bare name) to its id, and each special id to its bare
// name and to its full spelling.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ossel/tokenizers/chat_tokenizer.h"
#include "ossel/tokenizers/fixed_encoder.h"

namespace ossel {

struct SpecialTokenMaps {
  std::unordered_map<std::string, Rank, detail::TransparentStringHash, std::equal_to<>> aliases;
  std::unordered_map<Rank, std::string> names_by_id;
  std::unordered_map<Rank, std::string> spellings_by_id;

  // The id of an alias; SpecialTokenNotFound carrying `name` otherwise.
  TokenizerResult<Rank> encode_special(std::string_view name) const;
  // The bare name of a special id, or nothing.
  std::optional<std::string> decode_special(Rank id) const;
  // The full spelling of a special id, or nothing; the view lives as long as the maps.
  std::optional<std::string_view> special_spelling(Rank id) const;
  // Every bare name once, in the iteration order of names_by_id.
  std::vector<std::string> bare_names() const;
  // "aliases: {..}, names_by_id: {..}, spellings_by_id: {..}", each map sorted by key so the
  // form is stable.
  void append_debug_fields(std::string& sink) const;
};

}  // namespace ossel
