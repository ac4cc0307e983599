// Audio features: the encoder's parameters, the framing they imply, the loudness floor, and the
// Slaney mel filter bank that the log-mel spectrogram uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ossel {

// Parameters of the audio encoder. The defaults give 50 ms hops of 800 samples, 1600-sample
// windows and FFTs, 80 mel bands and 16 dmel levels from -7.0 to 2.0 at 16 kHz.
struct EncoderParams {
  std::int64_t sample_rate = 16000;       // target rate in Hz; audio is resampled to it
  double window_size_multiplier = 2.0;    // analysis window length in hops
  std::optional<std::uint64_t> n_fft;     // FFT size; absent means the window length
  std::int64_t n_mels = 80;               // mel bands
  std::int64_t num_dmel_bins = 16;        // dmel levels
  float dmel_min_value = -7.0f;           // lowest level (log10 units)
  float dmel_max_value = 2.0f;            // highest level (log10 units)
  double audio_token_duration_s = 0.05;   // seconds per audio token: the hop
  std::int64_t audio_token_id = -1;       // token placed once per frame in the record
  std::int64_t audio_end_token_id = -1;   // token appended after the frames
  float input_audio_loss_weight = 0.0f;   // loss weight of each frame token
  std::optional<std::uint64_t> expected_num_frames;  // sample count the audio must have
  double audio_rms_norm_floor = 0.0;      // loudness floor (RMS); 0 switches it off

  // "EncoderParams { sample_rate: 16000, window_size_multiplier: 2.0, n_fft: None, ... }".
  void fmt(std::string& sink) const;
};

// Sample counts of one analysis frame.
struct AudioFraming {
  std::int64_t hop = 0;
  std::int64_t window = 0;
  std::int64_t n_fft = 0;
};

// The framing `params` imply: hop = audio_token_duration_s * sample_rate and window =
// audio_token_duration_s * window_size_multiplier * sample_rate (left to right, 64-bit float),
// each within 1e-6 of a whole number (rounded half away from zero), else "sample_rate {} Hz has
// no whole-sample framing at audio_token_duration_s {} with window_size_multiplier {}"; n_fft is
// `params.n_fft` or the window. Refuses, with texts naming the values, what would fail inside
// the transform: a hop or window below 1, a window longer than n_fft, and a number of dmel
// levels outside 1..256 (the levels are stored as bytes).
std::expected<AudioFraming, std::string> audio_framing(const EncoderParams& params);

// Raises quiet audio to the RMS `floor` in place: with mean = (sum of squares in 64-bit float,
// in sample order) / count, samples are multiplied in 32-bit float by k = floor / sqrt(mean)
// narrowed to 32 bits when mean > 0 and floor > sqrt(mean). A floor of +-0 does nothing, silence
// stays silent, loud audio is never scaled down, and a factor that overflows 32 bits (samples at
// denormal level) leaves the samples as they are. A negative, NaN or infinite floor fails with
// "audio_rms_norm_floor must be finite and non-negative, got {}" and leaves them untouched.
std::expected<void, std::string> apply_loudness_floor(std::vector<float>& samples, double floor);

// Weights of the Slaney-scale mel filter bank, area-normalised: n_mels rows (bands) of
// n_fft / 2 + 1 columns (FFT bins), row-major; computed in 64-bit float, stored as 32-bit.
// Errors (the message of the RuntimeError that reaches the encoder's caller): "sr, n_fft, and
// n_mels must be positive, got sr={}, n_fft={}, n_mels={}", "invalid mel frequency range:
// fmin={}, fmax={}", "mel frequencies must be finite and strictly increasing".
std::expected<std::vector<float>, std::string> slaney_mel_filter_weights(std::int64_t sr,
                                                                         std::int64_t n_fft,
                                                                         std::int64_t n_mels,
                                                                         float fmin, float fmax);

}  // namespace ossel
