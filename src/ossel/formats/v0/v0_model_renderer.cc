// The OSSELv0 renderer of the Python class Renderer, with the format's audio and image
// tokenizers. Apart from the renderer so that programs without the audio pipeline (which calls
// the interpreter to resample) can link the renderer alone.
#include <memory>
#include <utility>

#include "ossel/formats/v0/v0_renderer.h"
#include "ossel/media/black_padded_image_tokenizer.h"
#include "ossel/media/local_audio_tokenizer.h"

namespace ossel {

V0Renderer v0::make_model_renderer(SharedTokenizer tokenizer) {
  EncoderParams params;
  params.audio_rms_norm_floor = 0.01;
  return V0Renderer(std::move(tokenizer))
      .with_audio_tokenizer(std::make_shared<LocalAudioTokenizer>(params))
      .with_image_tokenizer(std::make_shared<BlackPaddedImageTokenizer>());
}

}  // namespace ossel
