// Decoding plus resampling to a target rate; the resampling is librosa's, called through the
// Python interpreter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {

// Decodes the audio file `bytes` (decode_audio_file, with `name_hint` or else "input.wav") and
// returns its mono samples at `target_sample_rate`. No bytes give no samples without decoding;
// a file already at the target rate is returned as decoded, without Python. Otherwise the
// samples go to `librosa.resample(y, orig_sr=..., target_sr=...)` as a float64 numpy array and
// come back narrowed to 32-bit floats; a Python failure is "librosa.resample failed for {name}:
// {type}: {message}" (": <exception str() failed>" when the message cannot be had).
//
// Takes the interpreter lock itself (the calling thread may or may not hold it) and releases it
// before returning; fails with the same text when no interpreter is running.
std::expected<std::vector<float>, std::string> resample_audio(
    std::string_view bytes, std::uint32_t target_sample_rate,
    std::optional<std::string_view> name_hint = std::nullopt);

}  // namespace ossel
