// PublicCoreBPEEncoder and the o200k chat tokenizer.
#include "ossel/tokenizers/public_core_bpe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "ossel/base/debug_text.h"
#include "ossel/base/panic.h"
#include "ossel/base/utf8.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/tokenizers/prebuilt_tables.h"
#include "ossel/tokenizers/rank_text.h"

namespace ossel {
namespace {

// Pairs a chat-block id with the bare name it is encoded and decoded under.
struct NamedChatId {
  Rank id;
  std::string_view name;
};

// The 17 named ids of the chat block from 200000 on, in id order.
constexpr std::array<NamedChatId, 17> kO200kChatNames = {{
    {200000, "message_user"},
    {200001, "message_model"},
    {200002, "message_system"},
    {200003, "message_tool"},
    {200004, "content_text"},
    {200005, "content_image"},
    {200006, "content_model_end_sampling"},
    {200008, "content_thinking"},
    {200010, "end_message"},
    {200020, "content_audio_input"},
    {200022, "content_tool_error"},
    {200023, "audio"},
    {200024, "content_xml"},
    {200028, "begin_of_text"},
    {200043, "audio_end"},
    {200049, "content_invoke_tool_json"},
    {200057, "content_invoke_tool_text"},
}};

// 199998 and 199999 sit before the chat block and have fixed names that are outside the table.
constexpr Rank kO200kUnusedId = 199998;
constexpr Rank kO200kEndOfTextId = 199999;
constexpr Rank kO200kNamedFirstId = 200000;

// A linear scan over the 17 table entries; it returns nothing for an id the table does not name.
std::optional<std::string_view> named_chat_name(Rank id) {
  for (const NamedChatId& entry : kO200kChatNames) {
    if (entry.id == id) return entry.name;
  }
  return std::nullopt;
}

TokenizerError decoding_error(const Status& status) {
  return TokenizerError::decoding_error(status.to_string());
}

}  // namespace

// Maps a special id to its bare name. 199998 gives "unused" and 200008 gives "content_thinking".
// 200007 is in the block but not in the table, so it gives "unused_200007". 199997 gives nothing.
std::optional<std::string> o200k_chat_special_name(Rank id) {
  if (id == kO200kUnusedId) return std::string("unused");
  if (id == kO200kEndOfTextId) return std::string("endoftext");
  if (id < kO200kNamedFirstId || id > kO200kChatLastId) return std::nullopt;
  if (auto name = named_chat_name(id)) return std::string(*name);
  return fmt::format("unused_{}", id);
}

// The inverse of o200k_chat_special_name.
std::optional<Rank> o200k_chat_special_id(std::string_view name) {
  if (name == "unused") return kO200kUnusedId;
  if (name == "endoftext") return kO200kEndOfTextId;
  for (const NamedChatId& entry : kO200kChatNames) {
    if (entry.name == name) return entry.id;
  }
  constexpr std::string_view kUnusedPrefix = "unused_";
  if (!name.starts_with(kUnusedPrefix)) return std::nullopt;
  auto id = detail::parse_u32(name.substr(kUnusedPrefix.size()));
  // A number below 200000 or above the block's last id is rejected, so "unused_199998" is refused
  // and id 199998 answers only to "unused".
  if (!id || *id < kO200kNamedFirstId || *id > kO200kChatLastId) return std::nullopt;
  // "unused_200008" is refused because 200008 has a table name, which keeps exactly one name per
  // id and lets names round-trip.
  if (named_chat_name(*id)) return std::nullopt;
  return *id;
}

// Returns 199998, then 199999, then every id of the chat block in increasing order. Each of these
// ids gets a table name or an "unused_" name.
std::vector<std::pair<std::string, Rank>> o200k_chat_specials() {
  std::vector<std::pair<std::string, Rank>> specials;
  specials.reserve(kO200kChatLastId - kO200kChatFirstId + 1);
  specials.emplace_back("unused", kO200kUnusedId);
  specials.emplace_back("endoftext", kO200kEndOfTextId);
  for (Rank id = kO200kNamedFirstId; id <= kO200kChatLastId; ++id) {
    std::optional<std::string> name = o200k_chat_special_name(id);
    // This cannot fire: o200k_chat_special_name returns a name for every id from 200000 to the
    // block's last id.
    if (!name) panic("every id in the chat block is a public special token");
    specials.emplace_back(std::move(*name), id);
  }
  return specials;
}

// Records the byte length of every id below ordinary_vocab_size in a dense cache, and panics at
// the first id without bytes. The decode_bytes call there exists only to put the engine's error
// text into the panic message.
PublicCoreBPEEncoder PublicCoreBPEEncoder::create(std::shared_ptr<const bpe::CoreBPE> encoder) {
  PublicCoreBPEEncoder tokenizer;
  const std::uint32_t n = encoder->ordinary_vocab_size();
  // At most size + specials ids have bytes, so a sparse vocabulary (say one rank of 4e9) meets
  // its first gap within that many ids: reserve no more than that, never n.
  tokenizer.byte_count_cache_.reserve(
      std::min<std::size_t>(n, encoder->rank_map().size() + encoder->special_tokens().size()));
  for (std::uint32_t id = 0; id < n; ++id) {
    std::optional<std::string_view> bytes = encoder->token_bytes(id);
    if (!bytes) {
      const Rank ids[1] = {id};
      auto failed = encoder->decode_bytes(ids);
      panic(fmt::format("failed to decode token during byte count cache initialization: {}",
                        failed ? std::string("no error") : failed.error().debug_string()));
    }
    tokenizer.byte_count_cache_.push_back(static_cast<std::uint32_t>(bytes->size()));
  }
  // Builds the id-to-spelling map from the engine's special map; if two spellings share an id, the
  // last one iterated wins.
  for (const auto& [spelling, id] : encoder->special_tokens()) {
    tokenizer.spelling_by_id_.insert_or_assign(id, spelling);
  }
  // The encoder is moved into the tokenizer last, because the loops above still read from it.
  tokenizer.encoder_ = std::move(encoder);
  return tokenizer;
}

// The byte-length cache is summarised as an entry count rather than printed.
void PublicCoreBPEEncoder::fmt(std::string& sink) const {
  sink += "PublicCoreBPEEncoder { encoder: ";
  sink += encoder_->debug_string();
  sink += ", spelling_by_id: {";
  // Printed in id order so the form is stable.
  std::vector<std::pair<Rank, std::string_view>> spellings(spelling_by_id_.begin(),
                                                           spelling_by_id_.end());
  // Sorting the pairs by id gives the same output on every run, whatever order the hash map
  // iterates in.
  std::sort(spellings.begin(), spellings.end());
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (i > 0) sink += ", ";
    sink += ::fmt::format("{}: ", spellings[i].first);
    debug_text::append_quoted(sink, spellings[i].second);
  }
  sink += ::fmt::format("}}, byte_count_cache: [<{} entries>] }}", byte_count_cache_.size());
}

TokenizerResult<std::vector<Rank>> PublicCoreBPEEncoder::encode_ordinary(
    std::string_view text) const {
  auto ids = encoder_->encode_ordinary(text);
  if (!ids) return std::unexpected(TokenizerError::encoding_error(ids.error().to_string()));
  return std::move(*ids);
}

// The same bytes as decode_bytes, rejected when they are not valid UTF-8.
TokenizerResult<std::string> PublicCoreBPEEncoder::decode_strict(std::span<const Rank> ids) const {
  auto bytes = decode_bytes(ids);
  if (!bytes) return bytes;
  if (!utf8::is_valid(*bytes)) return std::unexpected(TokenizerError::invalid_utf8());
  return bytes;
}

// Takes bare names such as "endoftext", not "<|endoftext|>"; an unknown name reports the name as
// given.
TokenizerResult<Rank> PublicCoreBPEEncoder::encode_special(std::string_view name) const {
  if (auto id = o200k_chat_special_id(name)) return *id;
  return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
}

std::optional<std::string> PublicCoreBPEEncoder::decode_special(Rank id) const {
  return o200k_chat_special_name(id);
}

// Gives the full engine spelling of a special id, such as "<|endoftext|>", or nothing for an id
// that is not special.
std::optional<std::string_view> PublicCoreBPEEncoder::special_spelling(Rank id) const {
  auto it = spelling_by_id_.find(id);
  if (it == spelling_by_id_.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Lists the bare names in the order of o200k_chat_specials.
std::vector<std::string> PublicCoreBPEEncoder::special_tokens() const {
  std::vector<std::string> names;
  for (auto& [name, id] : o200k_chat_specials()) names.push_back(std::move(name));
  return names;
}

// Ids below the ordinary vocabulary size are answered from the cache; special ids fall through to
// the engine, and an unknown id gives 0.
std::size_t PublicCoreBPEEncoder::token_byte_len(Rank id) const {
  if (id < byte_count_cache_.size()) return byte_count_cache_[id];
  std::optional<std::string_view> bytes = encoder_->token_bytes(id);
  return bytes ? bytes->size() : 0;
}

TokenizerResult<std::string> PublicCoreBPEEncoder::decode_bytes(std::span<const Rank> ids) const {
  auto bytes = encoder_->decode_bytes(ids);
  if (!bytes) return std::unexpected(decoding_error(bytes.error()));
  return std::move(*bytes);
}

// An estimate, not an exact count: each spelling-map entry adds its string capacity plus a fixed
// 48 bytes of node overhead.
std::size_t PublicCoreBPEEncoder::memory_bytes() const noexcept {
  std::size_t bytes = sizeof(*this) + encoder_->memory_bytes() +
                      byte_count_cache_.capacity() * sizeof(std::uint32_t);
  for (const auto& [id, spelling] : spelling_by_id_) bytes += spelling.capacity() + 48;
  return bytes;
}

// Builds the engine tables from the rank text, wraps each bare name as "<|name|>" (199999 becomes
// "<|endoftext|>"), and builds the engine with the o200k split pattern. An engine failure becomes
// INVALID_ARGUMENT with added context; table failures pass through unchanged.
StatusOr<PublicCoreBPEEncoder> build_o200k_base_chat_tokenizer(std::string_view rank_text) {
  auto encoder = vocab_tables_from_rank_text(rank_text);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  bpe::SpecialTokensEncoder specials;
  for (auto& [name, id] : o200k_chat_specials()) {
    specials.emplace_back(fmt::format("<|{}|>", name), id);
  }
  auto core =
      bpe::CoreBPE::create(std::move(*encoder), std::move(specials), bpe::kO200kSplitPattern);
  // Only pattern or engine construction errors reach here, because rank-text failures have already
  // returned above.
  if (!core) {
    Status status(StatusCanonical::kInvalidArgument, core.error().message);
    status.add_context("failed to build public o200k_base chat tokenizer");
    return std::unexpected(std::move(status));
  }
  return PublicCoreBPEEncoder::create(std::make_shared<const bpe::CoreBPE>(std::move(*core)));
}

}  // namespace ossel
