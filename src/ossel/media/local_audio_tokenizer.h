// LocalAudioTokenizer: the audio tokenizer that reads local files and base64 data: URIs and
// turns them into dmel features with the encoder of audio_features.h.
#pragma once

#include <string>

#include "ossel/media/audio_features.h"
#include "ossel/media/audio_tokenizer.h"

namespace ossel {

class LocalAudioTokenizer final : public AudioTokenizer {
 public:
  explicit LocalAudioTokenizer(const EncoderParams& params) : params_(params) {}

  const EncoderParams& params() const { return params_; }

  // "LocalAudioTokenizer { params: EncoderParams { ... } }".
  void fmt(std::string& sink) const override;

  // In order: the id of the special token "audio" (its TokenizerError returned unchanged, before
  // the pointer is looked at); a pointer whose sample_rate is 0 is refused; a base64 data: URI
  // is decoded strictly, any other location holding "://" is refused, and the rest are local
  // files read whole (regular files only); then encode_audio. The dmel comes back as a new
  // contiguous Uint8 CPU tensor [frames, n_mels]. Every failure after the first step is an
  // EncodingError holding the text. Calls Python only to resample (see resample_audio).
  TokenizerResult<DmelFeatures> tokenize(const ChatTokenizer& tokenizer,
                                         const AudioPointer& pointer) const override;

 private:
  EncoderParams params_;
};

}  // namespace ossel
