// LocalAudioTokenizer: source resolution and refusals, then the encoder.
#include "ossel/media/local_audio_tokenizer.h"

#include <fmt/format.h>

#include "ossel/base/base64.h"
#include "ossel/base/status.h"
#include "ossel/media/data_uri.h"
#include "ossel/media/libtorch_tensor.h"
#include "ossel/torch/compat.h"

namespace ossel {
namespace {

namespace compat = torch_stable::compat;

// The location as error texts show it: a data: URI without its payload.
std::string_view shown_location(std::string_view location) {
  // Any location starting with "data:", base64 or not, is shown as a placeholder, so its payload
  // does not reach the error texts that use this.
  if (location.size() > 4 && location.starts_with("data:")) return "data:<payload omitted>";
  return location;
}

std::expected<std::string, std::string> read_audio_bytes(std::string_view location) {
  // Only a data: URI with a base64 field takes this branch. Any other data: URI falls through to
  // the checks below.
  if (const auto payload = split_data_uri(location)) {
    auto bytes = base64::decode(*payload);
    if (!bytes) {
      return std::unexpected("invalid base64 payload in audio data: URI: " +
                             bytes.error().to_string());
    }
    return std::move(*bytes);
  }
  // Any other location holding "://" is refused before anything is read.
  if (location.find("://") != std::string_view::npos) {
    return std::unexpected(fmt::format(
        "LocalAudioTokenizer only supports local file paths and base64 data: URIs, got {}",
        location));
  }
  // The failure text pairs the path with the reader's own error text.
  auto bytes = read_regular_file(location);
  if (!bytes) {
    return std::unexpected(fmt::format("failed to read {}: {}", location,
                                       bytes.error().to_string()));
  }
  return std::move(*bytes);
}

}  // namespace

void LocalAudioTokenizer::fmt(std::string& sink) const {
  sink += "LocalAudioTokenizer { params: ";
  params_.fmt(sink);
  sink += " }";
}

TokenizerResult<DmelFeatures> LocalAudioTokenizer::tokenize(const ChatTokenizer& tokenizer,
                                                            const AudioPointer& pointer) const {
  // The special token is looked up first, so its error is returned before the pointer is checked
  // at all.
  auto target = tokenizer.encode_special("audio");
  if (!target) return std::unexpected(std::move(target.error()));
  if (pointer.sample_rate == 0) {
    return std::unexpected(TokenizerError::encoding_error(fmt::format(
        "AudioPointer at {} has sample_rate 0; the pointer metadata is malformed",
        shown_location(pointer.location))));
  }
  auto bytes = read_audio_bytes(pointer.location);
  // Read and decode failures arrive as plain text and are wrapped as EncodingError.
  if (!bytes) return std::unexpected(TokenizerError::encoding_error(std::move(bytes.error())));
  auto encoded = encode_audio(*bytes, params_);
  if (!encoded) return std::unexpected(TokenizerError::encoding_error(std::move(encoded.error())));
  // The dmel is moved to the CPU, converted to Uint8, then made contiguous, in that order.
  torch_stable::Tensor dmel = compat::contiguous(compat::to_kind(
      compat::to_device(encoded->dmel, compat::Device::cpu()), compat::Kind::kUint8));
  // The new cell owns the converted dmel and is paired with the id of the "audio" token.
  return DmelFeatures{LibtorchTensor::make(std::move(dmel)), *target};
}

}  // namespace ossel
