// Audio features: the encoder that turns an audio file into log-mel and dmel features (one frame
// per audio token), its parameters, and the steps it is made of: framing, loudness floor, log-mel
// spectrogram over cached Slaney filter banks and Hann windows, and the dmel discretisation.
//
// All tensor work runs in libtorch on the CPU through the bound stable interface, which must be
// bound before the first call; a failing tensor operation stops the call (ossel::Panic).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/torch/tensor.h"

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

// The record of one encoded recording; frames is the first size of `dmel`.
struct EncodedAudio {
  std::vector<std::int64_t> token_ids;  // audio_token_id frames times, then audio_end_token_id
  std::vector<float> loss_weights;      // input_audio_loss_weight frames times, then 0.0
  torch_stable::Tensor log_mel;         // Float [frames, n_mels], contiguous
  torch_stable::Tensor dmel;            // Int [frames, n_mels], contiguous: the level indices
};

// Encodes the audio file `bytes`: framing check (audio_framing), decoding and resampling to
// params.sample_rate (resample_audio), loudness floor (apply_loudness_floor), the
// expected_num_frames check ("expected_num_frames trim/pad compatibility is unavailable in the
// public encoder" unless it equals the sample count), then compute_dmel. Audio without samples
// fails with "audio decoded to no samples" instead of reaching the transform. Errors are texts.
std::expected<EncodedAudio, std::string> encode_audio(std::string_view bytes,
                                                      const EncoderParams& params);

// (dmel, log-mel) of `audio` ([N] or [1, N]; else "audio must be [N] or [1,N], got shape {}"),
// both [frames, n_mels] and contiguous: dmel as Uint8 level indices, log-mel as Float. The
// log-mel runs from 0 Hz to half the rate; its failure is "log-mel computation failed:
// RuntimeError: {}", the discretisation's "dmel discretization failed: RuntimeError: {}".
std::expected<std::pair<torch_stable::Tensor, torch_stable::Tensor>, std::string> compute_dmel(
    const torch_stable::Tensor& audio, std::int64_t sample_rate, std::int64_t n_fft,
    std::int64_t hop, std::int64_t window, std::int64_t n_mels, std::int64_t num_dmel_bins,
    float dmel_min_value, float dmel_max_value);

// log10 of the mel-filtered STFT magnitude of `audio` ([N] or [1, N]), [n_mels, frames] with
// frames = ceil(N / hop): the samples get max(n_fft - hop, 0) zeros in front and enough behind
// to fill the last hop, a periodic Hann window of `window` samples, no centring; magnitudes and
// mel energies are clamped at 1e-10. The filter bank and the window come from process-wide
// caches (built on first use of their parameters). Errors are the message of a RuntimeError:
// the shape text, the filter bank's texts, and for framing no transform could use
// "log-mel needs 1 <= hop, 1 <= window <= n_fft, got hop={}, window={}, n_fft={}" and "audio of
// {} samples gives no analysis frame of n_fft {}".
std::expected<torch_stable::Tensor, std::string> log_mel_spectrogram(
    const torch_stable::Tensor& audio, std::int64_t sample_rate, std::int64_t n_fft,
    std::int64_t window, std::int64_t hop, std::int64_t n_mels, float fmin, float fmax);

// (level indices as Uint8, level values as Float), shaped like `log_mel`: each value is clamped
// to [lo, hi] and replaced by the nearest of `num_dmel_bins` evenly spaced levels from lo to hi
// (in 64-bit float), a tie going to the lower level. Fails (RuntimeError message) unless
// 1 <= num_dmel_bins <= 256.
std::expected<std::pair<torch_stable::Tensor, torch_stable::Tensor>, std::string> discretize_dmel(
    const torch_stable::Tensor& log_mel, std::int64_t num_dmel_bins, float dmel_min_value,
    float dmel_max_value);

// How many filter banks and Hann windows the caches have built in this process (a build that
// lost the race to insert counts too).
struct FeatureCacheBuilds {
  std::uint64_t mel_filter_banks = 0;
  std::uint64_t hann_windows = 0;
};
FeatureCacheBuilds feature_cache_builds();

// The framing `params` imply: hop = audio_token_duration_s * sample_rate and window =
// audio_token_duration_s * window_size_multiplier * sample_rate (left to right, 64-bit float),
// each within 1e-6 of a whole number (rounded half away from zero), else "sample_rate {} Hz has
// no whole-sample framing at audio_token_duration_s {} with window_size_multiplier {}"; n_fft is
// `params.n_fft` or the window. Refuses, with texts naming the values, what would fail inside
// the transform: a hop or window below 1, a window longer than n_fft, and a number of dmel
// levels outside 1..256 (the levels are stored as bytes), and a sample rate above 2^32 - 1.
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
