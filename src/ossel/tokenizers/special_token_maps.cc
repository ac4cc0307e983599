// Lookups and debug form of the side-table special-token maps.
#include "ossel/tokenizers/special_token_maps.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ossel/base/debug_text.h"

namespace ossel {
namespace {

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
  auto it = aliases.find(name);
  if (it == aliases.end()) {
    return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
  }
  return it->second;
}

std::optional<std::string> SpecialTokenMaps::decode_special(Rank id) const {
  auto it = names_by_id.find(id);
  if (it == names_by_id.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> SpecialTokenMaps::special_spelling(Rank id) const {
  auto it = spellings_by_id.find(id);
  if (it == spellings_by_id.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string> SpecialTokenMaps::bare_names() const {
  std::vector<std::string> names;
  names.reserve(names_by_id.size());
  for (const auto& [id, name] : names_by_id) names.push_back(name);
  return names;
}

void SpecialTokenMaps::append_debug_fields(std::string& sink) const {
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

}  // namespace ossel
