// Fuzz target for the family tokenizers' scanners on their real vocabularies: the split
// patterns, the DeepSeek staged splitter, NFC before encoding, and the special-token scanners
// (the engine's own search and the leftmost-longest matcher). Any UTF-8 text must encode both
// ways; the ordinary ids decode back to the text (to its NFC form for normalising families, so
// encoding that form again gives the same ids); every id of the special encoding decodes, and
// a verbatim family's special ids together decode to the text again.
//
// Input: byte 0 picks the tokenizer; the rest is the text (random bytes made valid UTF-8).
// Harmony runs when $OSSEL_VOCAB_DIR (default ../shared/vocab) holds o200k_base.tiktoken.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_vocabulary.h"
#include "ossel/base/status.h"
#include "ossel/base/utf8.h"
#include "ossel/tokenizers/cells.h"
#include "ossel/tokenizers/harmony.h"

namespace {

using namespace ossel;

void check(bool ok, const char* what, const ChatTokenizer& tokenizer, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "family_encode_fuzz: %s\ntokenizer: %s\ntext: %.*s\n", what,
               debug_string(tokenizer).substr(0, 80).c_str(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

template <class Result>
SharedTokenizer or_abort(Result result) {
  if (!result) {
    std::fprintf(stderr, "family_encode_fuzz: %s\n", result.error().to_string().c_str());
    std::abort();
  }
  return *std::move(result);
}

std::vector<SharedTokenizer> build_tokenizers() {
  std::vector<SharedTokenizer> out = {
      or_abort(shared_qwen3_tokenizer()),          or_abort(shared_qwen35_tokenizer()),
      or_abort(shared_nemotron3_tokenizer()),      or_abort(shared_glm_tokenizer()),
      or_abort(shared_kimi_k2_base_tokenizer()),   or_abort(shared_kimi_k25_tokenizer()),
      or_abort(shared_deepseek_v3_tokenizer()),    or_abort(shared_deepseek_v31_tokenizer()),
      or_abort(shared_deepseek_v4_tokenizer()),
  };
  auto o200k = fuzz::read_o200k_rank_text();
  if (o200k) {
    auto harmony = build_harmony_tokenizer(*o200k);
    if (!harmony) std::abort();
    out.push_back(std::make_shared<const HarmonyTokenizer>(std::move(*harmony)));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<SharedTokenizer> tokenizers = build_tokenizers();
  constexpr std::size_t kMaxInput = 1 << 13;
  if (size == 0 || size > kMaxInput) return 0;
  const ChatTokenizer& tokenizer = *tokenizers[data[0] % tokenizers.size()];
  const std::string text =
      utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  auto ids = tokenizer.encode_ordinary(text);
  check(ids.has_value(), "encode_ordinary failed on UTF-8 text", tokenizer, text);
  auto decoded = tokenizer.decode_strict(*ids);
  check(decoded.has_value(), "the ordinary ids do not decode", tokenizer, text);
  if (tokenizer.encodes_verbatim()) {
    check(*decoded == text, "the ordinary ids decode to another text", tokenizer, text);
  } else {
    auto again = tokenizer.encode_ordinary(*decoded);
    check(again.has_value() && *again == *ids, "the normalised text encodes to other ids",
          tokenizer, text);
  }

  auto with_special = tokenizer.encode_with_special_tokens(text);
  check(with_special.has_value(), "encode_with_special_tokens failed on UTF-8 text", tokenizer,
        text);
  std::string joined;
  bool spelled = true;
  for (Rank id : *with_special) {
    if (tokenizer.is_special_token(id)) {
      auto spelling = tokenizer.special_spelling(id);
      if (!spelling) spelled = false;
      if (spelling) joined += *spelling;
      continue;
    }
    auto bytes = tokenizer.decode_bytes(std::span<const Rank>(&id, 1));
    check(bytes.has_value(), "an id of the special encoding has no bytes", tokenizer, text);
    joined += *bytes;
  }
  if (tokenizer.encodes_verbatim() && spelled) {
    check(joined == text, "the special encoding does not spell the text", tokenizer, text);
  }
  return 0;
}
