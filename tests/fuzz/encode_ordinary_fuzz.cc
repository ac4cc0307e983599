// Fuzz target: encode_ordinary on arbitrary text (random bytes made valid UTF-8), through the
// o200k scanner and through a split pattern, with every merge strategy.
//
// The first input byte picks the engine; the rest is the text. Every encoding must decode back
// to the text. The o200k engine reads the o200k_base rank text from $OSSEL_VOCAB_DIR (default
// ../shared/vocab); without it only the small trained vocabulary runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/base64.h"
#include "fuzz_vocabulary.h"
#include "ossel/base/status.h"
#include "ossel/base/utf8.h"
#include "ossel/bpe/core_bpe.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/tokenizers/public_core_bpe.h"
#include "ossel/tokenizers/rank_text.h"

namespace {

using ossel::bpe::CoreBPE;
using ossel::bpe::TokenizerOpts;

// All 256 bytes plus a few merges, so every text is encodable.
std::string small_rank_text() {
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  for (std::string_view t : {"th", "the", " the", "in", "ing", "  ", "    ", "ab", "aab",
                             "\xC3\xA9", "\xE4\xBD\xA0\xE5\xA5\xBD", "12", "123", "!!", "\n\n"}) {
    tokens.emplace_back(t);
  }
  std::string text;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    text += ossel::base64::encode(tokens[i]) + " " + std::to_string(i) + "\n";
  }
  return text;
}

std::vector<std::shared_ptr<const CoreBPE>> build_engines() {
  std::vector<std::shared_ptr<const CoreBPE>> engines;
  const std::string ranks = small_rank_text();
  const std::string regex_pattern =
      "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+"
      "[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
  for (int bits = 0; bits < 8; ++bits) {
    const TokenizerOpts opts{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    for (std::string_view pattern :
         {std::string_view(ossel::bpe::kO200kSplitPattern), std::string_view(regex_pattern)}) {
      auto core = CoreBPE::new_with_opts(*ossel::parse_rank_text(ranks), {}, pattern, opts);
      if (!core) std::abort();
      engines.push_back(std::make_shared<const CoreBPE>(std::move(*core)));
    }
  }
  auto o200k = ossel::fuzz::read_o200k_rank_text();
  if (o200k) {
    auto tokenizer = ossel::build_o200k_base_chat_tokenizer(*o200k);
    if (!tokenizer) std::abort();
    engines.push_back(tokenizer->shared_core());
  }
  return engines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::shared_ptr<const CoreBPE>> engines = build_engines();
  constexpr std::size_t kMaxInput = 1 << 14;
  if (size == 0 || size > kMaxInput) return 0;
  const CoreBPE& engine = *engines[data[0] % engines.size()];
  const std::string text = ossel::utf8::decode_lossy(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  auto ids = engine.encode_ordinary(text);
  if (!ids) {
    // Only the regex engine's match limit may fail an encode.
    if (engine.variant() == CoreBPE::Variant::kO200KFastParser) std::abort();
    return 0;
  }
  auto decoded = engine.decode_bytes(*ids);
  if (!decoded || *decoded != text) std::abort();
  return 0;
}
