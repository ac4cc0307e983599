// Fuzz target for the per-thread piece cache: any text encodes to the same ids (or the same
// error) with the cache switched off, on a cache holding the entries of every earlier input
// (of every tokenizer), and again right after. The cache lives across inputs, so stale entries,
// slot collisions and keys that differ only past their first words are all met.
//
// Input: byte 0 picks the tokenizer; the rest is the text. The family tokenizers get it made
// valid UTF-8; o200k (when $OSSEL_VOCAB_DIR, default ../shared/vocab, holds
// o200k_base.tiktoken) gets the raw bytes, invalid UTF-8 included, as its scanner accepts them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_vocabulary.h"
#include "ossel/base/status.h"
#include "ossel/base/utf8.h"
#include "ossel/bpe/piece_cache.h"
#include "ossel/tokenizers/cells.h"
#include "ossel/tokenizers/public_core_bpe.h"

namespace {

using namespace ossel;

struct Outcome {
  bool ok = false;
  std::vector<Rank> ids;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome encode(const ChatTokenizer& tokenizer, const std::string& text, bool use_cache) {
  bpe::PieceCache::set_enabled_for_this_thread(use_cache);
  auto ids = tokenizer.encode_ordinary(text);
  if (!ids) return Outcome{false, {}, ids.error().to_string()};
  return Outcome{true, std::move(*ids), {}};
}

template <class Result>
SharedTokenizer or_abort(Result result) {
  if (!result) {
    std::fprintf(stderr, "piece_cache_fuzz: %s\n", result.error().to_string().c_str());
    std::abort();
  }
  return *std::move(result);
}

struct Tokenizers {
  std::vector<SharedTokenizer> families;
  SharedTokenizer o200k;  // null when the vocabulary file is absent
};

Tokenizers build_tokenizers() {
  Tokenizers out;
  out.families = {
      or_abort(shared_qwen3_tokenizer()),        or_abort(shared_qwen35_tokenizer()),
      or_abort(shared_nemotron3_tokenizer()),    or_abort(shared_glm_tokenizer()),
      or_abort(shared_kimi_k2_base_tokenizer()), or_abort(shared_deepseek_v3_tokenizer()),
  };
  auto text = fuzz::read_o200k_rank_text();
  if (text) {
    auto built = build_o200k_base_chat_tokenizer(*text);
    if (!built) std::abort();
    out.o200k = std::make_shared<const PublicCoreBPEEncoder>(std::move(*built));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Tokenizers tokenizers = build_tokenizers();
  constexpr std::size_t kMaxInput = 1 << 13;
  if (size == 0 || size > kMaxInput) return 0;
  const std::size_t count = tokenizers.families.size() + (tokenizers.o200k ? 1 : 0);
  const std::size_t pick = data[0] % count;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool is_o200k = pick == tokenizers.families.size();
  const ChatTokenizer& tokenizer = is_o200k ? *tokenizers.o200k : *tokenizers.families[pick];
  const std::string text = is_o200k ? std::string(raw) : utf8::decode_lossy(raw);

  const Outcome reference = encode(tokenizer, text, false);
  for (int round = 0; round < 2; ++round) {
    if (encode(tokenizer, text, true) != reference) {
      std::fprintf(stderr, "piece_cache_fuzz: cached ids differ (round %d)\ntokenizer: %s\n",
                   round, debug_string(tokenizer).substr(0, 80).c_str());
      std::abort();
    }
  }
  return 0;
}
