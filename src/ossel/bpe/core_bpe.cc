// CoreBPE construction, decoding and debug form. The encoding operations live in encode.cc.
#include "ossel/bpe/core_bpe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ossel/base/debug_text.h"
#include "ossel/base/panic.h"
#include "ossel/base/utf8.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/bpe/piece_cache.h"

namespace ossel::bpe {
namespace {

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// The alternation of all non-empty special spellings, each escaped, longest first so that a
// spelling that is a prefix of another never hides it. Empty when there is no such spelling.
// Only its text is used (debug form, the error for a spelling that is not UTF-8): the search
// itself runs on the literal matcher.
std::string special_alternation(std::span<const std::pair<std::string, Rank>> specials) {
  std::vector<std::string_view> spellings;
  spellings.reserve(specials.size());
  for (const auto& [spelling, id] : specials) {
    if (!spelling.empty()) spellings.push_back(spelling);
  }
  std::sort(spellings.begin(), spellings.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  std::string pattern;
  for (std::string_view s : spellings) {
    if (!pattern.empty()) pattern += '|';
    pattern += Regex::escape(s);
  }
  return pattern;
}

}  // namespace

std::string TokenizerOpts::debug_string() const {
  return fmt::format(
      "TokenizerOpts {{ use_rank_map: {}, use_adaptive_bpe: {}, use_backtrack_bpe: {} }}",
      bool_text(use_rank_map), bool_text(use_adaptive_bpe), bool_text(use_backtrack_bpe));
}

std::string CoreBPEEncodeError::to_string() const {
  return fmt::format("Regex error on text of length {}: {}", text_len, regex_error);
}

CoreBPE::CoreBPE(CoreBPE&&) noexcept = default;
CoreBPE& CoreBPE::operator=(CoreBPE&&) noexcept = default;
CoreBPE::~CoreBPE() = default;

void VocabTables::save(TableImageWriter& out) const {
  out.put_word(backtrack ? 1 : 0);
  ranks.save(out);
  if (backtrack) backtrack->save(out);
}

std::optional<VocabTables> VocabTables::load(TableImageReader& in) {
  const std::uint64_t has_backtrack = in.get_word();
  if (!in.ok() || has_backtrack > 1) return std::nullopt;
  auto ranks = RankMap::load(in);
  if (!ranks) return std::nullopt;
  VocabTables tables{std::move(*ranks), std::nullopt};
  if (has_backtrack) {
    tables.backtrack = BacktrackBpe::load(in, tables.ranks);
    if (!tables.backtrack) return std::nullopt;
  }
  if (!in.at_end()) return std::nullopt;
  return tables;
}

std::expected<CoreBPE, RegexError> CoreBPE::new_with_opts(RankMap encoder,
                                                          SpecialTokensEncoder special_tokens,
                                                          std::string_view split_pattern,
                                                          TokenizerOpts opts) {
  return new_with_opts(VocabTables{std::move(encoder), std::nullopt}, std::move(special_tokens),
                       split_pattern, opts);
}

std::expected<CoreBPE, RegexError> CoreBPE::new_with_opts(VocabTables tables,
                                                          SpecialTokensEncoder special_tokens,
                                                          std::string_view split_pattern,
                                                          TokenizerOpts opts) {
  RankMap& encoder = tables.ranks;
  CoreBPE bpe;
  // 1. Split pattern: the o200k pattern is served by the hand-written scanner.
  if (split_pattern == kO200kSplitPattern) {
    bpe.variant_ = Variant::kO200KFastParser;
  } else {
    auto compiled = Regex::compile(split_pattern);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    bpe.variant_ = Variant::kRegexCoreBPE;
    bpe.split_regex_ = std::move(*compiled);
  }
  bpe.split_rules_ = split_rules_for(split_pattern);

  // Special tokens: a repeated spelling keeps its first position and takes the last id.
  bpe.specials_.reserve(special_tokens.size());
  {
    std::unordered_map<std::string_view, std::size_t> position;
    for (auto& [spelling, id] : special_tokens) {
      auto it = position.find(spelling);
      if (it != position.end()) {
        bpe.specials_[it->second].second = id;
        continue;
      }
      bpe.specials_.emplace_back(std::move(spelling), id);
      position.emplace(bpe.specials_.back().first, bpe.specials_.size() - 1);
    }
  }

  // 2. Special search. The alternation of the escaped spellings, longest first, finds the
  // leftmost match and the longest spelling at its start; PCRE2 refuses it past its
  // compiled-size limit ("regular expression is too large" for the 1,283 spellings of DeepSeek
  // V4). The leftmost-longest literal matcher finds the same matches for any number of
  // spellings. A spelling that is not valid UTF-8 gets the error the alternation gets.
  std::vector<std::string_view> spellings;
  spellings.reserve(bpe.specials_.size());
  bool is_all_utf8 = true;
  for (const auto& [spelling, id] : bpe.specials_) {
    if (spelling.empty()) continue;
    spellings.push_back(spelling);
    bpe.special_match_ids_.push_back(id);
    is_all_utf8 = is_all_utf8 && utf8::is_valid(spelling);
  }
  if (!is_all_utf8) {
    auto compiled = Regex::compile(special_alternation(bpe.specials_));
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    panic("a special spelling that is not UTF-8 compiled as a pattern");
  }
  if (!spellings.empty()) {
    auto matcher = SpecialMatcher::build(spellings);
    // The spellings are non-empty and distinct, so the build fails only on more than 4 GiB of
    // spellings.
    if (!matcher) panic(matcher.error().to_string());
    bpe.special_matcher_ = std::move(*matcher);
  }

  // 3. Decoder: one entry per distinct rank, so fewer ranks than byte strings means two
  // ordinary tokens share a rank.
  if (encoder.distinct_rank_count() != encoder.size()) {
    panic("assertion failed: encoder.len() == decoder.len()");
  }
  if (encoder.max_rank() == kNoRank) {
    panic("assertion failed: token rank 4294967295 is reserved for absent entries");
  }
  bpe.encoder_ = std::move(encoder);

  // 4. Special decoder: a later spelling with the same id replaces the earlier one.
  bpe.special_id_by_spelling_.reserve(bpe.specials_.size());
  for (const auto& [spelling, id] : bpe.specials_) {
    bpe.special_id_by_spelling_.emplace(spelling, id);
    bpe.special_spelling_by_id_.insert_or_assign(id, spelling);
  }

  // 5./6. The rank map is the vocabulary table itself; the backtracking tables are built from
  // it in rank order.
  // A prebuilt encoder was built over the very map moved in above (its token bytes are its
  // own copy, so the move does not disturb it).
  if (opts.use_backtrack_bpe) {
    bpe.backtrack_ =
        tables.backtrack ? std::move(tables.backtrack) : BacktrackBpe::build(bpe.encoder_);
  }
  bpe.opts_ = opts;
  bpe.cache_tag_ = PieceCache::next_engine_tag();
  return bpe;
}

std::expected<CoreBPE, RegexError> CoreBPE::create(RankMap encoder,
                                                   SpecialTokensEncoder special_tokens,
                                                   std::string_view split_pattern) {
  return new_with_opts(std::move(encoder), std::move(special_tokens), split_pattern,
                       TokenizerOpts{});
}

std::expected<CoreBPE, RegexError> CoreBPE::create(VocabTables tables,
                                                   SpecialTokensEncoder special_tokens,
                                                   std::string_view split_pattern) {
  return new_with_opts(std::move(tables), std::move(special_tokens), split_pattern,
                       TokenizerOpts{});
}

std::optional<std::string_view> CoreBPE::token_bytes(Rank id) const noexcept {
  if (auto bytes = encoder_.token_bytes(id)) return bytes;
  auto it = special_spelling_by_id_.find(id);
  if (it != special_spelling_by_id_.end()) return it->second;
  return std::nullopt;
}

StatusOr<std::string> CoreBPE::decode_bytes(std::span<const Rank> ids) const {
  // Size, then fill: the first pass sums the lengths (and finds an unknown id before anything
  // is built), the second copies into the exactly sized buffer. Measured on the 120k ids of
  // the corpus' worst.txt through the Python decode: 1.40 ms, against 1.59 ms for one pass
  // appending after reserving ids * 2 (the buffer regrows: o200k tokens average over 4 bytes).
  // The second pass finds the entries in cache.
  std::size_t byte_len = 0;
  for (Rank id : ids) {
    std::optional<std::string_view> bytes = encoder_.token_bytes(id);
    if (!bytes) bytes = token_bytes(id);  // a special id
    if (!bytes) {
      return std::unexpected(Status(StatusCanonical::kInvalidArgument,
                                    fmt::format("Invalid token for decoding: {}", id)));
    }
    byte_len += bytes->size();
  }
  std::string out;
  // The size is returned from byte_len: GCC 12 passes the grown capacity as the second argument.
  out.resize_and_overwrite(byte_len, [&](char* data, std::size_t) {
    char* cursor = data;
    for (Rank id : ids) {
      std::optional<std::string_view> found = encoder_.token_bytes(id);
      std::string_view bytes = found ? *found : *token_bytes(id);  // found by the first pass
      std::memcpy(cursor, bytes.data(), bytes.size());
      cursor += bytes.size();
    }
    return byte_len;
  });
  return out;
}

StatusOr<std::string> CoreBPE::decode(std::span<const Rank> ids) const {
  auto bytes = decode_bytes(ids);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Valid bytes are the text as they stand: hand the buffer over instead of copying it
  // through the lossy decoder.
  if (utf8::is_valid(*bytes)) return std::move(*bytes);
  return utf8::decode_lossy(*bytes);
}

std::uint32_t CoreBPE::ordinary_vocab_size() const {
  std::optional<Rank> max_rank = encoder_.max_rank();
  if (!max_rank) panic("the ordinary vocabulary of a BPE engine is empty");
  return *max_rank + 1;
}

std::optional<Rank> CoreBPE::special_token_id(std::string_view spelling) const {
  auto it = special_id_by_spelling_.find(spelling);
  if (it == special_id_by_spelling_.end()) return std::nullopt;
  return it->second;
}

std::size_t CoreBPE::memory_bytes() const noexcept {
  std::size_t bytes = sizeof(*this) + encoder_.memory_bytes();
  if (backtrack_) bytes += backtrack_->memory_bytes();
  for (const auto& [spelling, id] : specials_) bytes += spelling.capacity() + 48;
  if (special_matcher_) bytes += special_matcher_->memory_bytes();
  return bytes;
}

std::string CoreBPE::debug_string() const {
  std::string specials_enc = "{";
  std::string specials_dec = "{";
  for (std::size_t i = 0; i < specials_.size(); ++i) {
    const auto& [spelling, id] = specials_[i];
    if (i > 0) specials_enc += ", ";
    debug_text::append_quoted(specials_enc, spelling);
    specials_enc += fmt::format(": {}", id);
  }
  bool first = true;
  for (const auto& [spelling, id] : specials_) {
    // The decoder holds one spelling per id; print the one it answers with.
    if (special_spelling_by_id_.at(id).data() != spelling.data()) continue;
    if (!first) specials_dec += ", ";
    first = false;
    specials_dec += fmt::format("{}: ", id);
    debug_text::append_quoted(specials_dec, spelling);
  }
  specials_enc += "}";
  specials_dec += "}";
  std::string special_regex =
      special_matcher_ ? debug_text::quoted(special_alternation(specials_)) : std::string("None");
  std::string common = fmt::format(
      "CoreBPECommon {{ encoder: {{<{} entries>}}, rank_map: {}, special_tokens_encoder: {}, "
      "decoder: {{<{} entries>}}, special_tokens_decoder: {}, special_regex_tls: [{}; 128], "
      "backtrack_bpe: {}, opts: {} }}",
      encoder_.size(), encoder_.debug_string(), specials_enc, encoder_.size(), specials_dec,
      special_regex, backtrack_ ? fmt::format("Some({})", backtrack_->debug_string()) : "None",
      opts_.debug_string());
  if (variant_ == Variant::kO200KFastParser) {
    return fmt::format("O200KFastParser(O200KFastParser {{ core: {} }})", common);
  }
  return fmt::format("RegexCoreBPE(RegexCoreBPE {{ core: {}, regex_tls: [{}; 128] }})", common,
                     debug_text::quoted(split_regex_->pattern()));
}

}  // namespace ossel::bpe
