// Lookups and debug form of the special-token maps, and the table-answered tokenizer operations.
#include "ossel/tokenizers/special_token_maps.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ossel/base/debug_text.h"
#include "ossel/base/utf8.h"

namespace ossel {
namespace {

// Copies the entries into a vector sorted by id, so the text does not depend on hash order; e.g.
// {5: "a", 9: "b"}. The views point into the map's strings and are used only while the map lives.
void append_id_map(std::string& sink, const std::unordered_map<Rank, std::string>& map) {
  std::vector<std::pair<Rank, std::string_view>> entries(map.begin(), map.end());
  std::sort(entries.begin(), entries.end());
  sink += "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) sink += ", ";
    sink += fmt::format("{}: ", entries[i].first);
    debug_text::append_quoted(sink, entries[i].second);
  }
  sink += "}";
}

}  // namespace

TokenizerResult<Rank> SpecialTokenMaps::encode_special(std::string_view name) const {
  // The transparent hash and std::equal_to<> let a string_view be looked up without building a
  // std::string.
  auto it = aliases.find(name);
  if (it == aliases.end()) {
    // The error owns a copy of the name, since the caller's view need not outlive it.
    return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
  }
  return it->second;
}

std::optional<std::string> SpecialTokenMaps::decode_special(Rank id) const {
  auto it = names_by_id.find(id);
  if (it == names_by_id.end()) return std::nullopt;
  return it->second;
}

// The view refers to the string stored in the map, so it stays valid only while the maps are
// unchanged.
std::optional<std::string_view> SpecialTokenMaps::special_spelling(Rank id) const {
  auto it = spellings_by_id.find(id);
  if (it == spellings_by_id.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> SpecialTokenMaps::bare_names() const {
  std::vector<std::string> names;
  names.reserve(names_by_id.size());
  // The order follows the hash map's iteration and is not stable across builds or insertions.
  for (const auto& [id, name] : names_by_id) names.push_back(name);
  return names;
}

void SpecialTokenMaps::append_debug_fields(std::string& sink) const {
  // The pairs sort by name first, then by id, so the alias list reads alphabetically.
  std::vector<std::pair<std::string_view, Rank>> alias_entries(aliases.begin(), aliases.end());
  std::sort(alias_entries.begin(), alias_entries.end());
  sink += "aliases: {";
  for (std::size_t i = 0; i < alias_entries.size(); ++i) {
    if (i > 0) sink += ", ";
    debug_text::append_quoted(sink, alias_entries[i].first);
    sink += fmt::format(": {}", alias_entries[i].second);
  }
  sink += "}, names_by_id: ";
  append_id_map(sink, names_by_id);
  sink += ", spellings_by_id: ";
  append_id_map(sink, spellings_by_id);
}

// An engine error from decode_bytes is passed on unchanged; only the UTF-8 check adds InvalidUtf8.
TokenizerResult<std::string> SpecialTableTokenizer::decode_strict(std::span<const Rank> ids) const {
  auto bytes = decode_bytes(ids);
  if (!bytes) return bytes;
  if (!utf8::is_valid(*bytes)) return std::unexpected(TokenizerError::invalid_utf8());
  return bytes;
}

TokenizerResult<std::string> SpecialTableTokenizer::decode(std::span<const Rank> ids) const {
  auto bytes = decode_bytes(ids);
  if (!bytes) return bytes;
  // Valid bytes are returned as they are; only invalid ones are rebuilt by the lossy decoder.
  if (utf8::is_valid(*bytes)) return bytes;
  return utf8::decode_lossy(*bytes);
}

TokenizerResult<Rank> SpecialTableTokenizer::encode_special(std::string_view name) const {
  return maps_.encode_special(name);
}

std::optional<std::string> SpecialTableTokenizer::decode_special(Rank id) const {
  return maps_.decode_special(id);
}

std::optional<std::string_view> SpecialTableTokenizer::special_spelling(Rank id) const {
  return maps_.special_spelling(id);
}

std::vector<std::string> SpecialTableTokenizer::special_tokens() const {
  return maps_.bare_names();
}

TokenizerResult<std::string> SpecialTableTokenizer::decode_bytes(std::span<const Rank> ids) const {
  auto bytes = core().decode_bytes(ids);
  // The engine's Status becomes a DecodingError carrying its text, keeping one error type for
  // every tokenizer operation.
  if (!bytes) return std::unexpected(TokenizerError::decoding_error(bytes.error().to_string()));
  return std::move(*bytes);
}

}  // namespace ossel
