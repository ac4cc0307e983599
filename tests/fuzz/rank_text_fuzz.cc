// Fuzz target: the rank-text parser, and an engine built from whatever it accepts.
//
// Any input must give a value or a Status; a vocabulary the engine refuses stops the call with
// a Panic (two tokens sharing a rank, a gap in the ranks), never a crash. Inputs are bounded so
// a timeout means a bug.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ossel/base/panic.h"
#include "ossel/bpe/core_bpe.h"
#include "ossel/bpe/o200k_scanner.h"
#include "ossel/tokenizers/public_core_bpe.h"
#include "ossel/tokenizers/rank_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMaxInput = 1 << 16;
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ranks = ossel::parse_rank_text(text);
  if (!ranks) {
    (void)ranks.error().to_string();
    return 0;
  }
  // Keep the engine small; ranks may still be huge and sparse.
  if (ranks->size() > 2000) return 0;
  try {
    auto core =
        ossel::bpe::CoreBPE::create(std::move(*ranks), {{"<|x|>", 100001}, {"<|y|>", 4294967294u}},
                                    ossel::bpe::kO200kSplitPattern);
    if (!core) return 0;
    auto shared = std::make_shared<const ossel::bpe::CoreBPE>(std::move(*core));
    const ossel::PublicCoreBPEEncoder tokenizer = ossel::PublicCoreBPEEncoder::create(shared);
    // Encoding panics with "key not found" when the vocabulary lacks a byte of the text.
    auto ids = tokenizer.encode_ordinary("Hello world, 123 caf\xC3\xA9!\n");
    if (ids) (void)tokenizer.decode(*ids);
  } catch (const ossel::Panic&) {
  }
  return 0;
}
