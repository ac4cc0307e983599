// Fuzz target: the readers of the embedded vocabulary data, fed arbitrary bytes: gzip
// decompression, the Kimi special-token metadata (through the Kimi loader, with a tiny valid
// rank text so that a metadata that reads well fails fast at the rank count), and the DeepSeek
// bare-name rule.
//
// Every input must give a value or a Status, never a crash. The first byte selects the reader;
// inputs are bounded (gzip output grows at most about 1032 times its input) so a timeout means
// a bug.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ossel/tokenizers/deepseek.h"
#include "ossel/tokenizers/gzip.h"
#include "ossel/tokenizers/kimi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1 << 14)) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto out = ossel::gunzip(input);
      if (!out) (void)out.error().to_string();
      break;
    }
    case 1: {
      // "IQ== 0\n" as one gzip member (header flags 0, mtime 0).
      static const std::string kTinyRanks(
          "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xf3\x0c\xb4\xb5\x55\x30\xe0\x02\x00\xc0\xf1"
          "\x03\xd7\x07\x00\x00\x00",
          27);
      auto loaded =
          ossel::load_kimi_tokenizer_from(input, kTinyRanks, ossel::KimiTokenizerVariant::kK25);
      if (!loaded) (void)loaded.error().to_string();
      break;
    }
    default:
      (void)ossel::deepseek_bare_name(input);
      break;
  }
  return 0;
}
