// Fixed encoders: build from a configuration row, and the ChatTokenizer operations.
#include "ossel/tokenizers/fixed_encoder.h"

#include <fmt/format.h>

#include "ossel/base/debug_text.h"
#include "ossel/base/unicode.h"
#include "ossel/base/utf8.h"
#include "ossel/bpe/core_bpe.h"
#include "ossel/tokenizers/prebuilt_tables.h"

namespace ossel {

// Ids run consecutively from base in span order: base 154820 with three spellings gives 154820,
// 154821 and 154822. Repeated spellings still get distinct ids.
SpecialList numbered_specials(std::span<const std::string_view> spellings, Rank base) {
  SpecialList list;
  list.reserve(spellings.size());
  for (std::size_t k = 0; k < spellings.size(); ++k) {
    list.push_back(SpecialToken{static_cast<Rank>(base + k), std::string(spellings[k])});
  }
  return list;
}

// Strips the "<|" and "|>" wrappers only when both are present, so "<|im_end|>" gives "im_end"
// while "<think>" and "[MASK]" stay whole. The size check keeps "<|>" unchanged, because its
// markers share the middle byte; "<||>" gives an empty name.
std::string_view bare_name(std::string_view spelling) {
  if (spelling.size() >= 4 && spelling.starts_with("<|") && spelling.ends_with("|>")) {
    return spelling.substr(2, spelling.size() - 4);
  }
  return spelling;
}

// Returns nullopt both when normalisation is off and when the text is empty, so callers fall back
// to the original view. Otherwise the decision is nfc_if_changed's.
std::optional<std::string> nfc_for_encoding(Normalization normalization, std::string_view text) {
  if (normalization == Normalization::kNone || text.empty()) return std::nullopt;
  return unicode::nfc_if_changed(text);
}

// The views point into the list's own strings, and build receives them during this call. Pattern
// number k is therefore the special at list position k.
StatusOr<bpe::SpecialMatcher> build_special_matcher(const SpecialList& specials) {
  std::vector<std::string_view> spellings;
  spellings.reserve(specials.size());
  for (const SpecialToken& special : specials) spellings.push_back(special.spelling);
  return bpe::SpecialMatcher::build(spellings);
}

StatusOr<FixedCoreBPEEncoder> build_fixed_encoder(const FixedEncoderConfig& config,
                                                  std::string_view rank_text,
                                                  SpecialList specials) {
  return build_fixed_encoder(config, vocab_tables_from_rank_text(rank_text), std::move(specials));
}

// Both overloads end here. A failed table load is passed on unchanged, before any other check.
StatusOr<FixedCoreBPEEncoder> build_fixed_encoder(const FixedEncoderConfig& config,
                                                  StatusOr<bpe::VocabTables> tables,
                                                  SpecialList specials) {
  // 1. Rank text.
  if (!tables) return std::unexpected(std::move(tables.error()));
  // Counted before the tables are moved into the engine below. Only ordinary ranks are compared
  // with expected_rank_count; specials are not included.
  const std::size_t rank_count = tables->ranks.size();

  // 2. Entry count.
  if (config.expected_rank_count && *config.expected_rank_count != rank_count) {
    return std::unexpected(
        Status(StatusCanonical::kInvalidArgument,
               fmt::format("{} ranks contain {} entries, expected {}", config.name, rank_count,
                           *config.expected_rank_count)));
  }

  // 3./4. The engine, with spelling -> id for every special (a repeated spelling keeps its
  // last id).
  bpe::SpecialTokensEncoder engine_specials;
  engine_specials.reserve(specials.size());
  for (const SpecialToken& special : specials) {
    engine_specials.emplace_back(special.spelling, special.id);
  }
  auto core =
      bpe::CoreBPE::create(std::move(*tables), std::move(engine_specials), config.split_pattern);
  // A pattern failure becomes INVALID_ARGUMENT whatever its original code. Only its message is
  // kept, with the family name added as context.
  if (!core) {
    Status status(StatusCanonical::kInvalidArgument, core.error().message);
    status.add_context(fmt::format("failed to build {} tokenizer", config.name));
    return std::unexpected(std::move(status));
  }
  // Shared ownership lets copies of the encoder, such as the family wrapper built from it, use one
  // engine without copying its tables.
  auto shared_core = std::make_shared<const bpe::CoreBPE>(std::move(*core));

  // 5./6. Name maps; later entries replace earlier ones. Spellings are kept only when the row
  // exposes them.
  FixedCoreBPEEncoder encoder;
  SpecialTokenMaps& maps = encoder.maps_;
  for (const SpecialToken& special : specials) {
    // insert_or_assign lets a later special with the same id win. For example, two specials both
    // at id 5 leave the second one's name and spelling.
    maps.names_by_id.insert_or_assign(special.id, std::string(bare_name(special.spelling)));
    if (config.expose_special_spelling) {
      maps.spellings_by_id.insert_or_assign(special.id, special.spelling);
    }
  }
  // Each id is registered under two keys, for example "<|endoftext|>" and "endoftext". For an
  // unwrapped spelling both keys are the same string, and a later special with a clashing key
  // replaces the earlier id.
  for (const SpecialToken& special : specials) {
    maps.aliases.insert_or_assign(special.spelling, special.id);
    maps.aliases.insert_or_assign(std::string(bare_name(special.spelling)), special.id);
  }

  // 7. Special scanner.
  switch (config.special_scanner) {
    // The row stores the scanner as a raw byte: 1 selects the engine's search and 2 the matcher.
    // Any other value, 0 included, disables special search.
    case 1:
      encoder.scanner_kind_ = SpecialScannerKind::kCoreBpe;
      break;
    case 2: {
      encoder.scanner_kind_ = SpecialScannerKind::kLongestMatch;
      // Only this scanner builds the matcher, so empty or duplicate spellings fail the build only
      // for rows that use it.
      auto matcher = build_special_matcher(specials);
      if (!matcher) return std::unexpected(std::move(matcher.error()));
      encoder.matcher_ = std::make_shared<const bpe::SpecialMatcher>(std::move(*matcher));
      break;
    }
    default:
      encoder.scanner_kind_ = SpecialScannerKind::kDisabled;
      break;
  }

  // 8. The byte-level tokenizer and the row's settings.
  encoder.inner_ = std::make_shared<const PublicCoreBPEEncoder>(
      PublicCoreBPEEncoder::create(std::move(shared_core)));
  // specials is moved only here, after the engine, maps and matcher steps have all read it.
  encoder.special_tokens_ = std::make_shared<const SpecialList>(std::move(specials));
  encoder.eos_token_ = std::string(config.eos_token);
  encoder.bos_token_ = std::string(config.bos_token);
  // Any stored value other than 1 means no normalisation.
  encoder.normalization_ = config.normalization == 1 ? Normalization::kNfc : Normalization::kNone;
  encoder.expose_special_spelling_ = config.expose_special_spelling;
  return encoder;
}

void FixedCoreBPEEncoder::fmt(std::string& sink) const {
  sink += "FixedCoreBPEEncoder { normalization: ";
  sink += normalization_ == Normalization::kNfc ? "Nfc" : "None";
  sink += ", special_scanner: ";
  switch (scanner_kind_) {
    case SpecialScannerKind::kDisabled:
      sink += "Disabled";
      break;
    case SpecialScannerKind::kCoreBpe:
      sink += "CoreBpe";
      break;
    case SpecialScannerKind::kLongestMatch:
      // matcher_ is dereferenced only for kLongestMatch, the one kind for which the builder sets
      // it.
      sink += "LongestMatch(" + matcher_->debug_string() + ")";
      break;
  }
  sink += ", expose_special_spelling: ";
  sink += expose_special_spelling_ ? "true" : "false";
  sink += ", eos_token: ";
  debug_text::append_quoted(sink, eos_token_);
  sink += ", bos_token: ";
  debug_text::append_quoted(sink, bos_token_);
  sink += ", inner: ";
  inner_->fmt(sink);
  // The maps print in list order so the form is stable.
  sink += ", special_tokens: [";
  for (std::size_t i = 0; i < special_tokens_->size(); ++i) {
    const SpecialToken& special = (*special_tokens_)[i];
    if (i > 0) sink += ", ";
    sink += ::fmt::format("({}, ", special.id);
    debug_text::append_quoted(sink, special.spelling);
    sink += ")";
  }
  sink += "], names_by_id: {";
  for (std::size_t i = 0; i < special_tokens_->size(); ++i) {
    const Rank id = (*special_tokens_)[i].id;
    if (i > 0) sink += ", ";
    sink += ::fmt::format("{}: ", id);
    // at() finds every listed id, because the builder inserted each of them. A repeated id prints
    // its last-assigned name at each of its positions.
    debug_text::append_quoted(sink, maps_.names_by_id.at(id));
  }
  sink += "}, ids_by_name: {";
  for (std::size_t i = 0; i < special_tokens_->size(); ++i) {
    const std::string& spelling = (*special_tokens_)[i].spelling;
    if (i > 0) sink += ", ";
    debug_text::append_quoted(sink, spelling);
    // Both finds are dereferenced without a check, because the builder put the full and bare
    // spelling of every listed special into aliases.
    sink += ::fmt::format(": {}, ", maps_.aliases.find(spelling)->second);
    const std::string_view bare = bare_name(spelling);
    debug_text::append_quoted(sink, bare);
    sink += ::fmt::format(": {}", maps_.aliases.find(bare)->second);
  }
  sink += "} }";
}

TokenizerResult<std::vector<Rank>> FixedCoreBPEEncoder::encode_ordinary(
    std::string_view text) const {
  // normalized owns the NFC copy and outlives the call that reads the view into it.
  std::optional<std::string> normalized = nfc_for_encoding(normalization_, text);
  return inner_->encode_ordinary(normalized ? std::string_view(*normalized) : text);
}

TokenizerResult<std::vector<Rank>> FixedCoreBPEEncoder::encode_with_special_tokens(
    std::string_view text) const {
  std::optional<std::string> normalized = nfc_for_encoding(normalization_, text);
  return encode_with_special_normalized(normalized ? std::string_view(*normalized) : text);
}

TokenizerResult<std::vector<Rank>> FixedCoreBPEEncoder::encode_with_special_normalized(
    std::string_view text) const {
  switch (scanner_kind_) {
    case SpecialScannerKind::kDisabled:
      return inner_->encode_ordinary(text);
    case SpecialScannerKind::kCoreBpe: {
      auto ids = inner_->core().encode_with_special_tokens(text);
      // The engine's error is carried on as a TokenizerError holding its text.
      if (!ids) return std::unexpected(TokenizerError::encoding_error(ids.error().to_string()));
      return std::move(*ids);
    }
    case SpecialScannerKind::kLongestMatch:
      // The gaps are encoded without a second NFC pass: the whole text is already in NFC.
      return encode_with_special_matcher(
          *matcher_, text, [&](std::string_view gap) { return inner_->encode_ordinary(gap); },
          [&](std::string_view spelling) { return encode_special(spelling); });
  }
  // Reached only for a scanner_kind_ outside the three enumerators, which is then encoded as if
  // special search were disabled.
  return inner_->encode_ordinary(text);
}

std::vector<std::string> FixedCoreBPEEncoder::special_tokens() const {
  std::vector<std::string> names;
  names.reserve(special_tokens_->size());
  for (const SpecialToken& special : *special_tokens_) {
    names.emplace_back(bare_name(special.spelling));
  }
  return names;
}

std::size_t FixedCoreBPEEncoder::token_byte_len(Rank id) const {
  return inner_->token_byte_len(id);
}

}  // namespace ossel
