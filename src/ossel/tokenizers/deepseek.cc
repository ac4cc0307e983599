// DeepSeek: loading from the embedded rank text, special-token lists and split patterns, and the
// ChatTokenizer operations over the staged splitter.
#include "ossel/tokenizers/deepseek.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "ossel/base/debug_text.h"
#include "ossel/base/utf8.h"
#include "ossel/bpe/encode.h"
#include "ossel/bpe/piece_cache.h"
#include "ossel/tokenizers/deepseek_splitter.h"
#include "ossel/tokenizers/embedded_vocab.h"
#include "ossel/tokenizers/fixed_encoder.h"
#include "ossel/tokenizers/prebuilt_tables.h"
#include "ossel/tokenizers/vocab_json.h"

namespace ossel {
namespace {

constexpr StatusCode kDataLoss{StatusCanonical::kDataLoss, 0};
// Indexed by the variant's enum value, from kV3 = 0 for "v3" to kV41 = 4 for "v41", so this order
// must follow the enum's order.
constexpr std::string_view kVariantKeys[] = {"v3", "r1", "v3_1", "v4", "v41"};
// The engine sees each piece of the staged splitter whole.
constexpr std::string_view kWholePiecePattern = "(?s).+";
// Longest spelling quoted in a loading message.
constexpr std::size_t kMaxEchoedBytes = 200;

Status data_loss(std::string message) { return Status(kDataLoss, std::move(message)); }

// Texts up to 200 bytes are returned whole. Longer ones are cut at byte 200, moved back while
// is_char_boundary fails there, and marked with "...". A 300-byte spelling whose byte 200 falls
// inside a three-byte character is cut at the start of that character, at byte 198 or 199.
std::string bounded(std::string_view text) {
  if (text.size() <= kMaxEchoedBytes) return std::string(text);
  std::size_t cut = kMaxEchoedBytes;
  while (cut > 0 && !utf8::is_char_boundary(text, cut)) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// One entry of a special-token list: the id and its exact spelling.
struct AddedToken {
  Rank id;
  std::string content;
};

// Reads the five lists (each must be well-formed) and keeps the variant's.
detail::JsonFieldResult<std::vector<AddedToken>> read_special_list(
    std::string_view text, DeepSeekTokenizerVariant variant) {
  auto document = detail::read_json_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto metadata = detail::read_record(*document, document->root, "", "SpecialTokenMetadata",
                                      {"v3", "r1", "v3_1", "v4", "v41"});
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  std::vector<AddedToken> kept;
  // Every variant's list is parsed and checked, not just the chosen one, so a malformed entry in
  // any list fails the load. Only the entries of the list at index `variant` are collected.
  for (std::size_t v = 0; v < std::size(kVariantKeys); ++v) {
    const std::string_view key = kVariantKeys[v];
    auto list = detail::read_array(*(*metadata)->find(key));
    if (!list) return std::unexpected(std::move(list.error()));
    const bool is_kept = v == static_cast<std::size_t>(variant);
    if (is_kept) kept.reserve((*list)->size());
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
      const json::Value& item = (**list)[i];
      // The path names the failing entry in the reader's errors, for example "/r1/3" for the
      // fourth entry of the "r1" list.
      auto record = detail::read_record(*document, item, fmt::format("/{}/{}", key, i),
                                        "AddedToken", {"id", "content"});
      if (!record) return std::unexpected(std::move(record.error()));
      auto id = detail::read_u32(*(*record)->find("id"));
      if (!id) return std::unexpected(std::move(id.error()));
      auto content = detail::read_string(*(*record)->find("content"));
      if (!content) return std::unexpected(std::move(content.error()));
      if (is_kept) kept.push_back(AddedToken{*id, **content});
    }
  }
  return kept;
}

// Only the "v3" list is read, so every variant gets the same split stages.
detail::JsonFieldResult<std::vector<std::string>> read_split_patterns(std::string_view text) {
  auto document = detail::read_json_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto metadata =
      detail::read_record(*document, document->root, "", "SplitPatternMetadata", {"v3"});
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto list = detail::read_array(*(*metadata)->find("v3"));
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<std::string> patterns;
  patterns.reserve((*list)->size());
  for (const json::Value& item : **list) {
    auto pattern = detail::read_string(item);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    patterns.push_back(**pattern);
  }
  return patterns;
}

// Inflates and parses the rank text, then checks that the ordinary ids are exactly 3..127999,
// each once (steps 1 to 3 of the loader).
StatusOr<bpe::RankMap> load_ranks(std::string_view compressed_ranks) {
  auto tables = vocab_tables_from_gzip_rank_text(
      compressed_ranks, "decompressing embedded DeepSeek tiktoken ranks");
  if (!tables) return std::unexpected(std::move(tables.error()));
  // The engine runs without the backtracking encoder: only the map is kept.
  bpe::RankMap& ranks = tables->ranks;
  // Entries are ordered by rank, so the first and last hold the smallest and largest.
  if (ranks.size() != kDeepSeekRankCount || ranks.entry(0).rank != kDeepSeekFirstOrdinaryId ||
      ranks.entry(ranks.size() - 1).rank != kDeepSeekLastOrdinaryId) {
    return std::unexpected(data_loss("DeepSeek V3 ranks do not have the expected id layout"));
  }
  // A repeated rank makes the distinct count smaller than the entry count. With the bounds already
  // fixed, it also means some id in the range is missing.
  if (ranks.distinct_rank_count() < ranks.size()) {
    return std::unexpected(data_loss("DeepSeek V3 ranks contain duplicate ids"));
  }
  // `ranks` refers into `tables`, so it is moved out rather than copied.
  return std::move(ranks);
}

// Inserts alias -> id; fails when the alias already names another id.
StatusOr<void> insert_alias(SpecialTokenMaps& maps, std::string_view alias, Rank id) {
  // Inserting the same alias again for the same id is accepted. A spelling such as "<think>" is
  // its own bare name, so the loader's two inserts add the same pair.
  auto [it, inserted] = maps.aliases.try_emplace(std::string(alias), id);
  if (!inserted && it->second != id) {
    return std::unexpected(data_loss(fmt::format(
        "DeepSeek special-token alias {} maps to both {} and {}", bounded(alias), it->second, id)));
  }
  return {};
}

}  // namespace

std::string deepseek_bare_name(std::string_view spelling) {
  std::string_view inner;
  constexpr std::string_view kOpenBar = "<\xEF\xBD\x9C";   // "<｜"
  constexpr std::string_view kCloseBar = "\xEF\xBD\x9C>";  // "｜>"
  // Each ASCII delimiter is two bytes, so the spelling needs at least 4. "<||>" gives an empty
  // name, and "<|>" stays whole.
  if (spelling.size() >= 4 && spelling.starts_with("<|") && spelling.ends_with("|>")) {
    inner = spelling.substr(2, spelling.size() - 4);
  } else if (spelling.size() >= 8 && spelling.starts_with(kOpenBar) &&
             spelling.ends_with(kCloseBar)) {
    // The full-width bar is three bytes, so each delimiter is four bytes and the spelling needs at
    // least 8.
    inner = spelling.substr(4, spelling.size() - 8);
  } else {
    return std::string(spelling);
  }
  constexpr std::string_view kLowerBlock = "\xE2\x96\x81";  // "▁"
  std::string name;
  name.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size();) {
    // substr clamps at the end, so fewer than three trailing bytes never match and are copied one
    // byte at a time.
    if (inner.substr(i, 3) == kLowerBlock) {
      name += '_';
      i += 3;
    } else {
      name += inner[i++];
    }
  }
  return name;
}

// If any of the three embedded blobs fails to load, the call ends with that error unchanged. All
// content checks happen in load_deepseek_tokenizer_from.
StatusOr<DeepSeekTokenizer> load_deepseek_tokenizer(DeepSeekTokenizerVariant variant) {
  auto ranks = embedded_vocab_bytes(EmbeddedVocabFile::kDeepSeekRanks, "DeepSeek");
  if (!ranks) return std::unexpected(std::move(ranks.error()));
  auto metadata = embedded_vocab_bytes(EmbeddedVocabFile::kDeepSeekSpecialTokens, "DeepSeek");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto patterns = embedded_vocab_bytes(EmbeddedVocabFile::kDeepSeekSplitPatterns, "DeepSeek");
  if (!patterns) return std::unexpected(std::move(patterns.error()));
  return load_deepseek_tokenizer_from(*ranks, *metadata, *patterns, variant);
}

StatusOr<DeepSeekTokenizer> load_deepseek_tokenizer_from(std::string_view compressed_ranks,
                                                         std::string_view metadata_json,
                                                         std::string_view split_patterns_json,
                                                         DeepSeekTokenizerVariant variant) {
  // 1.-3. Ordinary ranks.
  auto ranks = load_ranks(compressed_ranks);
  if (!ranks) return std::unexpected(std::move(ranks.error()));

  // 4. The variant's special list.
  auto list = read_special_list(metadata_json, variant);
  if (!list) {
    // The JSON reader's error text becomes a DATA_LOSS status, with context naming the metadata.
    Status status = data_loss(std::move(list.error()));
    status.add_context("parsing embedded DeepSeek special-token metadata");
    return std::unexpected(std::move(status));
  }

  // 5. Special entries, in list order.
  SpecialTokenMaps maps;
  // Views into the list's strings, which outlive this loop.
  std::unordered_set<std::string_view> spellings;
  spellings.reserve(list->size());
  for (const AddedToken& token : *list) {
    // An id that already has ordinary bytes would have two byte forms, so special ids must lie
    // outside 3..127,999.
    if (ranks->token_bytes(token.id)) {
      return std::unexpected(
          data_loss(fmt::format("DeepSeek token id {} is both ordinary and special", token.id)));
    }
    if (!spellings.insert(token.content).second) {
      return std::unexpected(
          data_loss(fmt::format("duplicate DeepSeek special spelling {}", bounded(token.content))));
    }
    // Both the spelling and its bare name become aliases. Suppose "<|x|>" and "<｜x｜>" have
    // different ids: both have the bare name "x", so the second insert_alias fails.
    std::string bare = deepseek_bare_name(token.content);
    if (auto ok = insert_alias(maps, token.content, token.id); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = insert_alias(maps, bare, token.id); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // The alias checks still let one id take two different spellings. A repeated id is therefore
    // caught here, through the per-id maps.
    const bool is_new_name = maps.names_by_id.try_emplace(token.id, std::move(bare)).second;
    const bool is_new_spelling = maps.spellings_by_id.try_emplace(token.id, token.content).second;
    if (!is_new_name || !is_new_spelling) {
      return std::unexpected(data_loss(fmt::format("duplicate DeepSeek special id {}", token.id)));
    }
  }

  // 6. Byte length per id: ordinary tokens, then special spellings.
  std::optional<Rank> largest = ranks->max_rank();
  for (const AddedToken& token : *list) {
    largest = largest ? std::max(*largest, token.id) : token.id;
  }
  if (!largest) return std::unexpected(data_loss("empty DeepSeek vocabulary"));
  // Ids with no token keep 0, the same value token_byte_len returns past the end.
  std::vector<std::uint32_t> bytes_by_id(static_cast<std::size_t>(*largest) + 1, 0);
  for (std::size_t i = 0; i < ranks->size(); ++i) {
    const bpe::TokenEntry entry = ranks->entry(i);
    bytes_by_id[entry.rank] = static_cast<std::uint32_t>(entry.bytes.size());
  }
  for (const AddedToken& token : *list) {
    // Special ids never coincide with ordinary ones (checked in step 5), so no ordinary length is
    // overwritten.
    bytes_by_id[token.id] = static_cast<std::uint32_t>(token.content.size());
  }

  // 7. Engine: no split of its own (the staged splitter cuts the text first) and no
  // backtracking encoder; it holds the special spellings for decoding and for its own
  // special-token search.
  bpe::SpecialTokensEncoder engine_specials;
  engine_specials.reserve(list->size());
  for (const AddedToken& token : *list) engine_specials.emplace_back(token.content, token.id);
  // The whole-piece pattern makes the engine treat each text it is given as a single piece, so
  // only the staged splitter cuts ordinary text.
  auto core = bpe::CoreBPE::new_with_opts(
      std::move(*ranks), std::move(engine_specials), kWholePiecePattern,
      bpe::TokenizerOpts{
          .use_rank_map = true, .use_adaptive_bpe = true, .use_backtrack_bpe = false});
  if (!core) {
    Status status = data_loss(core.error().message);
    status.add_context("building DeepSeek tokenizer");
    return std::unexpected(std::move(status));
  }

  // 8. Split stages.
  auto patterns = read_split_patterns(split_patterns_json);
  if (!patterns) {
    Status status = data_loss(std::move(patterns.error()));
    status.add_context("parsing embedded DeepSeek split patterns");
    return std::unexpected(std::move(status));
  }
  std::vector<Regex> stages;
  std::vector<bpe::SplitRules> scanned_stages;
  stages.reserve(patterns->size());
  for (const std::string& pattern : *patterns) {
    // Only patterns the split scanner knows yield rules. Every pattern is still compiled, so
    // split_stages() and the regular-expression path always hold all stages.
    if (const bpe::SplitRules* rules = bpe::split_rules_for(pattern)) {
      scanned_stages.push_back(*rules);
    }
    auto compiled = Regex::compile(pattern);
    if (!compiled) {
      Status status = data_loss(compiled.error().message);
      status.add_context("compiling DeepSeek split patterns");
      return std::unexpected(std::move(status));
    }
    stages.push_back(std::move(*compiled));
  }

  // 9. Special matcher over the spellings in list order.
  std::vector<std::string_view> matcher_spellings;
  matcher_spellings.reserve(list->size());
  for (const AddedToken& token : *list) matcher_spellings.push_back(token.content);
  auto matcher = bpe::SpecialMatcher::build(matcher_spellings);
  // The matcher's INVALID_ARGUMENT failures pass through without the DATA_LOSS wrapping used
  // above.
  if (!matcher) return std::unexpected(std::move(matcher.error()));

  // 10. Assemble.
  DeepSeekTokenizer tokenizer(std::move(*core), std::move(*matcher));
  // The scanner takes over only when it serves every stage. A partial rule list would skip stages,
  // so in that case the regular expressions do all the splitting.
  if (scanned_stages.size() == stages.size()) tokenizer.scanned_stages_ = std::move(scanned_stages);
  tokenizer.split_stages_ = std::move(stages);
  tokenizer.maps_ = std::move(maps);
  tokenizer.bytes_by_id_ = std::move(bytes_by_id);
  return tokenizer;
}

void DeepSeekTokenizer::fmt(std::string& sink) const {
  sink += "DeepSeekTokenizer { inner: ";
  sink += inner_.debug_string();
  sink += ", split_stages: [";
  for (std::size_t i = 0; i < split_stages_.size(); ++i) {
    if (i > 0) sink += ", ";
    debug_text::append_quoted(sink, split_stages_[i].pattern());
  }
  sink += "], special_matcher: ";
  sink += special_matcher_.debug_string();
  sink += ", ";
  maps_.append_debug_fields(sink);
  // Inside the member function fmt, an unqualified fmt names this function, so the library
  // namespace is reached through ::fmt.
  sink += ::fmt::format(", bytes_by_id: [<{} entries>] }}", bytes_by_id_.size());
}

TokenizerResult<std::vector<Rank>> DeepSeekTokenizer::encode_staged_split(
    std::string_view text) const {
  // The stages need valid UTF-8; anything else is refused as the engine refuses it.
  if (auto valid = utf8::validate(text); !valid) {
    // The message is built with the engine's own encode-error type, so it reads like the engine's
    // refusal of the same text.
    return std::unexpected(TokenizerError::encoding_error(
        bpe::CoreBPEEncodeError{valid.error().to_string(), text.size()}.to_string()));
  }
  std::vector<Rank> ids;
  // A rough guess of about one id per three bytes: 30 bytes reserve 11 ids.
  ids.reserve(text.size() / 3 + 1);
  // Each final piece is one piece for the engine (its split pattern takes any text whole), so
  // it goes straight to the engine's per-piece step, through the thread's piece cache taken once.
  bpe::PieceCache* cache = bpe::PieceCache::for_this_thread();
  auto encode = [&](std::string_view piece) {
    // Empty text, or a stage match of zero length, produces an empty piece, which would encode to
    // nothing and is skipped.
    if (!piece.empty()) bpe::encode_piece(inner_, piece, ids, cache);
  };
  if (!scanned_stages_.empty()) {
    // The scanner path cannot fail, so its ids are returned directly.
    for_each_scanned_piece(scanned_stages_, text, encode);
    return ids;
  }
  auto done = for_each_staged_piece(split_stages_, text, encode);
  // On a stage error, the ids gathered so far are dropped and only the error is returned.
  if (!done) return std::unexpected(TokenizerError::encoding_error(done.error().message));
  return ids;
}

TokenizerResult<std::vector<Rank>> DeepSeekTokenizer::encode_ordinary(std::string_view text) const {
  return encode_staged_split(text);
}

TokenizerResult<std::vector<Rank>> DeepSeekTokenizer::encode_with_special_tokens(
    std::string_view text) const {
  return encode_with_special_matcher(
      special_matcher_, text, [&](std::string_view gap) { return encode_staged_split(gap); },
      [&](std::string_view spelling) { return encode_special(spelling); });
}

std::size_t DeepSeekTokenizer::token_byte_len(Rank id) const {
  // Ids at or past the table size give 0 instead of reading out of range.
  return id < bytes_by_id_.size() ? bytes_by_id_[id] : 0;
}

}  // namespace ossel
