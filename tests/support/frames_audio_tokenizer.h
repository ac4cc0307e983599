// An audio tokenizer for tests and fuzz targets that look at the layout of audio in a prompt,
// not at its features: no decoding, no interpreter, a fixed-size dmel in memory.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "ossel/media/audio_tokenizer.h"
#include "support/in_memory_tensor.h"

namespace ossel::testing {

// The dmel of a pointer is num_frames frames of `bins` bins (InMemoryTensor::iota); the target
// token is the id of "audio", whose lookup error is returned as the real tokenizer returns it.
class FramesAudioTokenizer final : public AudioTokenizer {
 public:
  explicit FramesAudioTokenizer(std::uint64_t bins = 80) : bins_(bins) {}

  void fmt(std::string& sink) const override { sink += "FramesAudioTokenizer"; }
  TokenizerResult<DmelFeatures> tokenize(const ChatTokenizer& tokenizer,
                                         const AudioPointer& pointer) const override {
    auto audio = tokenizer.encode_special("audio");
    if (!audio) return std::unexpected(std::move(audio.error()));
    return DmelFeatures{InMemoryTensor::iota(pointer.num_frames, bins_), *audio};
  }

 private:
  std::uint64_t bins_;
};

}  // namespace ossel::testing
