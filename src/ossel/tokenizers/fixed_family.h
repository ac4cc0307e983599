// The tokenizer types of the table-driven families (Harmony, Qwen3, Qwen3.5, GLM, Nemotron 3):
// each wraps one FixedCoreBPEEncoder and forwards every operation to it, so the families differ
// only in their configuration row and special-token table (see harmony.h, qwen3.h, qwen35.h,
// glm.h, nemotron3.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/tokenizers/chat_tokenizer.h"
#include "ossel/tokenizers/fixed_encoder.h"

namespace ossel {

enum class FixedFamily : std::uint8_t { kHarmony, kQwen3, kQwen35, kGlm, kNemotron3 };

// "HarmonyTokenizer", "Qwen3Tokenizer", "Qwen35Tokenizer", "GlmTokenizer", "Nemotron3Tokenizer".
std::string_view fixed_family_type_name(FixedFamily family);

// One family's tokenizer: a distinct type per family, holding its FixedCoreBPEEncoder by value.
// decode_token and is_special_token keep the interface's provided forms; everything else is
// the encoder's. Immutable; any number of threads may use one instance.
template <FixedFamily kFamily>
class FixedFamilyTokenizer final : public ChatTokenizer {
 public:
  explicit FixedFamilyTokenizer(FixedCoreBPEEncoder inner) : inner_(std::move(inner)) {}

  // ---- ChatTokenizer, in the interface's order.
  // "<TypeName> { inner: FixedCoreBPEEncoder { .. } }"
  void fmt(std::string& sink) const override {
    sink += fixed_family_type_name(kFamily);
    sink += " { inner: ";
    inner_.fmt(sink);
    sink += " }";
  }
  TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const override {
    return inner_.encode_ordinary(text);
  }
  TokenizerResult<std::string> decode_strict(std::span<const Rank> ids) const override {
    return inner_.decode_strict(ids);
  }
  TokenizerResult<std::string> decode(std::span<const Rank> ids) const override {
    return inner_.decode(ids);
  }
  TokenizerResult<Rank> encode_special(std::string_view name) const override {
    return inner_.encode_special(name);
  }
  TokenizerResult<std::vector<Rank>> encode_with_special_tokens(
      std::string_view text) const override {
    return inner_.encode_with_special_tokens(text);
  }
  std::optional<std::string> decode_special(Rank id) const override {
    return inner_.decode_special(id);
  }
  std::optional<std::string_view> special_spelling(Rank id) const override {
    return inner_.special_spelling(id);
  }
  std::string_view eos_token() const override { return inner_.eos_token(); }
  std::string_view bos_token() const override { return inner_.bos_token(); }
  std::vector<std::string> special_tokens() const override { return inner_.special_tokens(); }
  std::size_t token_byte_len(Rank id) const override { return inner_.token_byte_len(id); }
  bool encodes_verbatim() const override { return inner_.encodes_verbatim(); }
  TokenizerResult<std::string> decode_bytes(std::span<const Rank> ids) const override {
    return inner_.decode_bytes(ids);
  }

  const FixedCoreBPEEncoder& inner() const noexcept { return inner_; }

 private:
  FixedCoreBPEEncoder inner_;
};

}  // namespace ossel
