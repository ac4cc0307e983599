// The Harmony tokenizer of the Harmony fuzz targets, built once from
// $OSSEL_VOCAB_DIR/o200k_base.tiktoken (default ../shared/vocab); aborts when it cannot be built.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ossel/base/status.h"
#include "ossel/tokenizers/harmony.h"

namespace ossel::fuzz {

inline SharedTokenizer harmony_fuzz_tokenizer() {
  static const SharedTokenizer tokenizer = []() -> SharedTokenizer {
    const char* dir = std::getenv("OSSEL_VOCAB_DIR");
    auto text = read_file(std::string(dir ? dir : "../shared/vocab") + "/o200k_base.tiktoken");
    if (!text) {
      std::fprintf(stderr, "o200k_base.tiktoken could not be read; set OSSEL_VOCAB_DIR\n");
      std::abort();
    }
    auto built = build_harmony_tokenizer(*text);
    if (!built) std::abort();
    return std::make_shared<const HarmonyTokenizer>(std::move(*built));
  }();
  return tokenizer;
}

}  // namespace ossel::fuzz
