// AudioTokenizer: turns an audio pointer into discrete mel features and the audio token that
// their positions stand for.
#pragma once

#include <memory>
#include <string>

#include "ossel/media/concurrent_tensor.h"
#include "ossel/media/media_pointer.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// The features of one audio input: a new frames-by-bins tensor and the id that the chat
// tokenizer gives the special token "audio".
struct DmelFeatures {
  SharedTensor dmel;
  Rank target_audio_token = 0;
};

// Implementations are immutable and shared by the renderers that attach them.
class AudioTokenizer {
 public:
  virtual ~AudioTokenizer() = default;

  // Appends the debug form (type name and fields) to `sink`.
  virtual void fmt(std::string& sink) const = 0;
  // Decodes and featurizes the audio `pointer` refers to; a failure is a TokenizerError
  // (span encoding wraps its text into a media error).
  virtual TokenizerResult<DmelFeatures> tokenize(const ChatTokenizer& tokenizer,
                                                 const AudioPointer& pointer) const = 0;
};

using SharedAudioTokenizer = std::shared_ptr<const AudioTokenizer>;

}  // namespace ossel
