// Fuzz target for the audio decoder: arbitrary bytes must decode to mono samples at a positive
// rate or fail with a text, never crash, hang or read out of bounds. Inputs are capped at
// 256 KiB so that a timeout means a bug; seed it with the files make_fixtures.py writes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "ossel/media/audio_decode.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);  // FFmpeg's warnings about broken input are expected here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return -1;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = ossel::decode_audio_file(bytes, "input.wav");
  if (decoded.has_value() && decoded->sample_rate == 0) {
    std::fprintf(stderr, "audio_decode_fuzz: samples without a rate\n");
    std::abort();
  }
  if (!decoded.has_value() && decoded.error().empty()) {
    std::fprintf(stderr, "audio_decode_fuzz: empty error text\n");
    std::abort();
  }
  return 0;
}
