// The tokenizer types of the table-driven families (Harmony, Qwen3, Qwen3.5, GLM, Nemotron 3):
// each is one FixedCoreBPEEncoder, so the families differ only in their configuration row and
// special-token table (see harmony.h, qwen3.h, qwen35.h, glm.h, nemotron3.h), and the shared
// steps of their loaders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/tokenizers/chat_tokenizer.h"
#include "ossel/tokenizers/embedded_vocab.h"
#include "ossel/tokenizers/fixed_encoder.h"

namespace ossel {

enum class FixedFamily : std::uint8_t { kHarmony, kQwen3, kQwen35, kGlm, kNemotron3 };

// "HarmonyTokenizer", "Qwen3Tokenizer", "Qwen35Tokenizer", "GlmTokenizer", "Nemotron3Tokenizer".
std::string_view fixed_family_type_name(FixedFamily family);

// One family's tokenizer: a distinct type per family over its FixedCoreBPEEncoder (`inner`),
// whose operations it keeps; only the debug form names the family. Immutable; any number of
// threads may use one instance.
template <FixedFamily kFamily>
class FixedFamilyTokenizer final : public FixedCoreBPEEncoder {
 public:
  explicit FixedFamilyTokenizer(FixedCoreBPEEncoder inner)
      : FixedCoreBPEEncoder(std::move(inner)) {}

  // "<TypeName> { inner: FixedCoreBPEEncoder { .. } }"
  void fmt(std::string& sink) const override {
    sink += fixed_family_type_name(kFamily);
    sink += " { inner: ";
    FixedCoreBPEEncoder::fmt(sink);
    sink += " }";
  }

  const FixedCoreBPEEncoder& inner() const noexcept { return *this; }
};

// A family loader's two steps: the embedded file's bytes (NOT_FOUND, naming `vocab_name`, when
// the library was built without it), then `build_from` on them.
template <FixedFamily kFamily>
StatusOr<FixedFamilyTokenizer<kFamily>> load_embedded_family(
    EmbeddedVocabFile file, std::string_view vocab_name,
    StatusOr<FixedFamilyTokenizer<kFamily>> (*build_from)(std::string_view)) {
  auto bytes = embedded_vocab_bytes(file, vocab_name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return build_from(*bytes);
}

// build_fixed_encoder wrapped in the family's type; `source` is a rank text or the tables.
template <FixedFamily kFamily, class Source>
StatusOr<FixedFamilyTokenizer<kFamily>> build_fixed_family(const FixedEncoderConfig& config,
                                                           Source&& source, SpecialList specials) {
  auto inner = build_fixed_encoder(config, std::forward<Source>(source), std::move(specials));
  if (!inner) return std::unexpected(std::move(inner.error()));
  return FixedFamilyTokenizer<kFamily>(std::move(*inner));
}

}  // namespace ossel
