// Decoding of whole audio files held in memory into mono 32-bit float samples (FFmpeg).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {

// Mono samples and their rate in Hz.
struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// Decodes the audio file `bytes` (untrusted): the container is recognised from the bytes, with
// the extension of `name_hint` ("input.wav" -> "wav") as a probing hint, and the default audio
// track is decoded whole and mixed down to mono buffer by buffer.
//
// Only the containers WAV, Ogg, Matroska/WebM, MP4, MPEG audio, FLAC and ADTS and the codecs AAC,
// ADPCM, FLAC, MPEG audio layers I-III, PCM and Vorbis are accepted; a container never opens
// another file or URL; one decoder thread. The mono mix adds the converted channels of each
// frame in channel order in 32-bit float and divides by the channel count:
//   unsigned 8-bit x/128 - 1, unsigned 16-bit x/32768 - 1, signed 16-bit x/32768,
//   signed 32-bit x * 2^-31 (in 64-bit float, then narrowed), 32-bit float as is, 64-bit float
//   narrowed; signed 8-bit, 24-bit, unsigned 32-bit and 64-bit integer samples are refused.
// Errors (texts): "Probe error: {}", "No default audio track", "Decoder error: {}",
// "Missing sample rate", "Decode error: {}" (a packet that fails to decode, a read error before
// the end of the file, a buffer without channels), "Unsupported audio sample format", and
// "Frame count mismatch: expected {} frames from metadata, but decoded {} frames. Likely packet
// drops." where the container states the exact sample count (PCM in WAV, FLAC's stream info).
// The texts after "Probe error: ", "Decoder error: " and "Decode error: " are FFmpeg's.
// A file that decodes to more than `max_samples` mono samples fails with "Decode error: decoded
// audio exceeds {} samples" as soon as a buffer crosses the limit: a few kilobytes of FLAC can
// state hours of constant samples, and the default (2^28 samples, 1 GiB of floats: 4.6 hours at
// 16 kHz, 1.5 hours at 48 kHz) keeps such a file from exhausting the process' memory.
// Thread-safe; `bytes` is only read.
inline constexpr std::size_t kMaxDecodedSamples = std::size_t{1} << 28;
std::expected<DecodedAudio, std::string> decode_audio_file(
    std::string_view bytes, std::string_view name_hint,
    std::size_t max_samples = kMaxDecodedSamples);

}  // namespace ossel
