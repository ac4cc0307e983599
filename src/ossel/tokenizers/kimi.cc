// Kimi: loading from the embedded metadata and gzip rank text, and the ChatTokenizer operations.
#include "ossel/tokenizers/kimi.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "ossel/base/debug_text.h"
#include "ossel/base/utf8.h"
#include "ossel/tokenizers/embedded_vocab.h"
#include "ossel/tokenizers/fixed_encoder.h"
#include "ossel/tokenizers/prebuilt_tables.h"
#include "ossel/tokenizers/vocab_json.h"

namespace ossel {
namespace {

// The DATA_LOSS code with sub-code 0, used for every failure this file creates itself; failures
// passed on from decompression or the rank-text parser keep their own codes.
constexpr StatusCode kDataLoss{StatusCanonical::kDataLoss, 0};

// Gives the key of the metadata "variants" record for each variant.
std::string_view variant_key(KimiTokenizerVariant variant) {
  switch (variant) {
    case KimiTokenizerVariant::kK2Base:
      return "k2_base";
    case KimiTokenizerVariant::kK2Thinking:
      return "k2_thinking";
    case KimiTokenizerVariant::kK25:
      return "k2_5";
  }
  // This is reached only for an enum value outside the three named ones, such as one cast from a
  // stray integer, and it falls back to the base variant's map.
  return "k2_base";
}

// The part of the metadata one variant keeps.
struct KimiMetadata {
  std::string bos_token;
  std::string eos_token;
  // Slot i holds the spelling for id kKimiFirstSpecialId + i and stays empty when the selected map
  // does not name that id.
  std::array<std::optional<std::string>, kKimiSpecialCount> names;  // by offset in the block
};

// Reads the metadata JSON in three steps: the top-level record and its two token strings, then the
// variants record, then every variant map. Only the selected variant's names go into the result; a
// failure at any step returns the reader's error unchanged.
detail::JsonFieldResult<KimiMetadata> read_metadata(std::string_view text,
                                                    KimiTokenizerVariant variant) {
  auto document = detail::read_json_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto config = detail::read_record(*document, document->root, "", "Config",
                                    {"bos_token", "eos_token", "variants"});
  if (!config) return std::unexpected(std::move(config.error()));
  KimiMetadata metadata;
  // Both strings are read through one path, and the ternary picks which member receives each one.
  for (std::string_view field : {"bos_token", "eos_token"}) {
    auto text_value = detail::read_string(*(*config)->find(field));
    if (!text_value) return std::unexpected(std::move(text_value.error()));
    (field == "bos_token" ? metadata.bos_token : metadata.eos_token) = **text_value;
  }
  const json::Value& variants_value = *(*config)->find("variants");
  auto variants = detail::read_record(*document, variants_value, "/variants", "VariantConfigs",
                                      {"k2_base", "k2_thinking", "k2_5"});
  if (!variants) return std::unexpected(std::move(variants.error()));
  // Every map is read (a malformed one fails whichever variant is loaded); one is kept.
  for (std::string_view key : {"k2_base", "k2_thinking", "k2_5"}) {
    auto map = detail::read_map(*(*variants)->find(key));
    if (!map) return std::unexpected(std::move(map.error()));
    for (const json::Member& member : **map) {
      auto id = detail::read_u32_key(member.key);
      if (!id) return std::unexpected(std::move(id.error()));
      auto spelling = detail::read_string(member.value);
      if (!spelling) return std::unexpected(std::move(spelling.error()));
      // The key and the value are both validated before this skip, so a bad entry in an unselected
      // variant still fails the load.
      if (key != variant_key(variant)) continue;
      // Ids outside 163584..163839 are dropped without an error. For example, id 163590 lands in
      // names[6]. If one id appears twice in a map, the later member overwrites the earlier one.
      if (*id >= kKimiFirstSpecialId && *id - kKimiFirstSpecialId < kKimiSpecialCount) {
        metadata.names[*id - kKimiFirstSpecialId] = **spelling;
      }
    }
  }
  return metadata;
}

Status data_loss(std::string message) { return Status(kDataLoss, std::move(message)); }

}  // namespace

// Fetches both embedded blobs under the family name "Kimi", returns the first fetch failure, and
// then takes the same path as a caller-supplied pair.
StatusOr<KimiTokenizer> load_kimi_tokenizer(KimiTokenizerVariant variant) {
  auto metadata = embedded_vocab_bytes(EmbeddedVocabFile::kKimiSpecialTokens, "Kimi");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto ranks = embedded_vocab_bytes(EmbeddedVocabFile::kKimiRanks, "Kimi");
  if (!ranks) return std::unexpected(std::move(ranks.error()));
  return load_kimi_tokenizer_from(*metadata, *ranks, variant);
}

StatusOr<KimiTokenizer> load_kimi_tokenizer_from(std::string_view metadata_json,
                                                 std::string_view compressed_ranks,
                                                 KimiTokenizerVariant variant) {
  // 1./2. Metadata, the selected variant's names only.
  auto metadata = read_metadata(metadata_json, variant);
  // The metadata reader's error text becomes DATA_LOSS, with context naming the metadata.
  if (!metadata) {
    Status status = data_loss(std::move(metadata.error()));
    status.add_context("parsing embedded Kimi special-token metadata");
    return std::unexpected(std::move(status));
  }

  // 3. Ranks.
  auto tables = vocab_tables_from_gzip_rank_text(compressed_ranks,
                                                 "decompressing embedded Kimi tiktoken ranks");
  if (!tables) return std::unexpected(std::move(tables.error()));

  // 4. Entry count.
  if (tables->ranks.size() != kKimiRankCount) {
    // For example, a rank text of 163583 lines gives "Kimi ranks contain 163583 entries, expected
    // 163584".
    return std::unexpected(data_loss(fmt::format("Kimi ranks contain {} entries, expected {}",
                                                 tables->ranks.size(), kKimiRankCount)));
  }

  // 5. The special block: named ids from the metadata, the rest reserved.
  bpe::SpecialTokensEncoder specials;
  specials.reserve(kKimiSpecialCount);
  // Every offset from 0 to 255 gets an entry. Offset 7 with no metadata name becomes
  // "<|reserved_token_7|>" with id 163591. Named spellings are moved out of the metadata, so names
  // must not be read after this loop.
  for (std::size_t offset = 0; offset < kKimiSpecialCount; ++offset) {
    std::optional<std::string>& name = metadata->names[offset];
    specials.emplace_back(name ? std::move(*name) : fmt::format("<|reserved_token_{}|>", offset),
                          static_cast<Rank>(kKimiFirstSpecialId + offset));
  }

  // 6. Engine.
  auto core = bpe::CoreBPE::create(std::move(*tables), specials, kKimiSplitPattern);
  // The engine's error message becomes DATA_LOSS with the context "building Kimi tokenizer".
  if (!core) {
    Status status = data_loss(core.error().message);
    status.add_context("building Kimi tokenizer");
    return std::unexpected(std::move(status));
  }

  // 7./8. Alias and name maps, from the engine's special map (a repeated spelling there keeps
  // its last id, as in any map keyed by spelling).
  KimiTokenizer tokenizer;
  // The engine is held by a shared pointer to const, so copies of the tokenizer share one set of
  // tables.
  tokenizer.inner_ = std::make_shared<const bpe::CoreBPE>(std::move(*core));
  SpecialTokenMaps& maps = tokenizer.maps_;
  // Each special id can be looked up by its full spelling and by its bare name, and both
  // directions from id are stored.
  for (const auto& [spelling, id] : tokenizer.inner_->special_tokens()) {
    const std::string_view bare = bare_name(spelling);
    maps.aliases.insert_or_assign(spelling, id);
    maps.aliases.insert_or_assign(std::string(bare), id);
    maps.names_by_id.insert_or_assign(id, std::string(bare));
    maps.spellings_by_id.insert_or_assign(id, spelling);
  }
  // eos and bos keep only the bare form of the metadata spellings, as the alias map does.
  tokenizer.eos_token_ = std::string(bare_name(metadata->eos_token));
  tokenizer.bos_token_ = std::string(bare_name(metadata->bos_token));
  return tokenizer;
}

void KimiTokenizer::fmt(std::string& sink) const {
  sink += "KimiTokenizer { inner: ";
  sink += inner_->debug_string();
  sink += ", ";
  maps_.append_debug_fields(sink);
  sink += ", eos_token: ";
  debug_text::append_quoted(sink, eos_token_);
  sink += ", bos_token: ";
  debug_text::append_quoted(sink, bos_token_);
  sink += " }";
}

// Any engine failure becomes an encoding error that carries the status text.
TokenizerResult<std::vector<Rank>> KimiTokenizer::encode_ordinary(std::string_view text) const {
  auto ids = inner_->encode_ordinary(text);
  if (!ids) return std::unexpected(TokenizerError::encoding_error(ids.error().to_string()));
  return std::move(*ids);
}

TokenizerResult<std::vector<Rank>> KimiTokenizer::encode_with_special_tokens(
    std::string_view text) const {
  auto ids = inner_->encode_with_special_tokens(text);
  if (!ids) return std::unexpected(TokenizerError::encoding_error(ids.error().to_string()));
  return std::move(*ids);
}

// Looks up the single id in the engine, which covers ordinary and special ids alike.
std::size_t KimiTokenizer::token_byte_len(Rank id) const {
  // The length decode_bytes of the one id would have, without building the bytes.
  std::optional<std::string_view> bytes = inner_->token_bytes(id);
  return bytes ? bytes->size() : 0;
}

}  // namespace ossel
