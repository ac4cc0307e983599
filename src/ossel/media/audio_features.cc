// Audio features: parameters and framing, the loudness floor, and the Slaney mel filter bank.
//
// The filter bank follows the Slaney mel scale (linear below 1 kHz, logarithmic above) with
// triangles normalised to unit area, the layout of librosa's `filters.mel(htk=False,
// norm="slaney")`; the constants are written out as the 64-bit values the arithmetic uses.
#include "ossel/media/audio_features.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "ossel/base/float_text.h"

namespace ossel {
namespace {

// Writes an optional count in the debug form the other fields use: Some(800) when set, None when
// absent.
void append_optional(std::string& sink, const std::optional<std::uint64_t>& value) {
  if (value.has_value()) {
    fmt::format_to(std::back_inserter(sink), "Some({})", *value);
  } else {
    sink += "None";
  }
}

// The whole number nearest `value` (halves away from zero), when `value` is within 1e-6 of it
// and small enough to count samples with.
std::optional<std::int64_t> whole_samples(double value) {
  // For example, 0.05 * 16000 lies within 1e-6 of 800 and gives 800. But 0.05 * 22050 = 1102.5 is
  // half a sample off and gives nullopt, which audio_framing reports as having no whole-sample
  // framing.
  const double nearest = std::round(value);
  // Non-finite values compare false against everything; they have no framing either.
  if (!(std::fabs(value - nearest) < 1e-6) || !(std::fabs(nearest) < 0x1p62)) return std::nullopt;
  return static_cast<std::int64_t>(nearest);
}

// Slaney mel scale: linear up to 1 kHz, logarithmic above.
constexpr double kLinearHzPerMel = 66.66666666666667;  // 200 / 3
constexpr double kLogRegionMel = 14.999999999999998;   // 1000 / (200 / 3)
constexpr double kLogStep = 0.06875177742094912;       // ln(6.4) / 27

// For example, 500 Hz lies in the linear part and gives 7.5 mel, while 2000 Hz gives 15 + ln 2 /
// kLogStep, roughly 25.08 mel. mel_to_hz inverts each part, so band edges spaced evenly in mel can
// be mapped back to Hz.
double hz_to_mel(double hz) {
  if (hz < 1000.0) return hz / kLinearHzPerMel;
  return kLogRegionMel + std::log(hz / 1000.0) / kLogStep;
}

double mel_to_hz(double mel) {
  // The split is at kLogRegionMel itself, so hz_to_mel(1000), which equals kLogRegionMel, takes
  // the logarithmic branch and maps back to exactly 1000 Hz.
  if (mel < kLogRegionMel) return mel * kLinearHzPerMel;
  return 1000.0 * std::exp((mel - kLogRegionMel) * kLogStep);
}

}  // namespace

// Floats go through append_debug_float and optional counts through append_optional; the doubled
// braces in the format strings print as literal braces.
void EncoderParams::fmt(std::string& sink) const {
  auto out = std::back_inserter(sink);
  fmt::format_to(out, "EncoderParams {{ sample_rate: {}, window_size_multiplier: ", sample_rate);
  append_debug_float(sink, window_size_multiplier);
  sink += ", n_fft: ";
  append_optional(sink, n_fft);
  fmt::format_to(out, ", n_mels: {}, num_dmel_bins: {}, dmel_min_value: ", n_mels, num_dmel_bins);
  append_debug_float(sink, dmel_min_value);
  sink += ", dmel_max_value: ";
  append_debug_float(sink, dmel_max_value);
  sink += ", audio_token_duration_s: ";
  append_debug_float(sink, audio_token_duration_s);
  fmt::format_to(out, ", audio_token_id: {}, audio_end_token_id: {}, input_audio_loss_weight: ",
                 audio_token_id, audio_end_token_id);
  append_debug_float(sink, input_audio_loss_weight);
  sink += ", expected_num_frames: ";
  append_optional(sink, expected_num_frames);
  sink += ", audio_rms_norm_floor: ";
  append_debug_float(sink, audio_rms_norm_floor);
  sink += " }";
}

// The checks run in a fixed order, so the first failing one decides the message: whole-sample
// framing, rate range, hop, window, n_fft range, window against n_fft, then the dmel level count.
std::expected<AudioFraming, std::string> audio_framing(const EncoderParams& params) {
  const double rate = static_cast<double>(params.sample_rate);
  const auto hop = whole_samples(params.audio_token_duration_s * rate);
  const auto window =
      whole_samples(params.audio_token_duration_s * params.window_size_multiplier * rate);
  if (!hop || !window) {
    return std::unexpected(fmt::format(
        "sample_rate {} Hz has no whole-sample framing at audio_token_duration_s {} with "
        "window_size_multiplier {}",
        params.sample_rate, display_float_text(params.audio_token_duration_s),
        display_float_text(params.window_size_multiplier)));
  }
  // resample_audio takes the target rate as std::uint32_t, so a larger rate could not be passed on
  // to it.
  if (params.sample_rate > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("sample_rate {} Hz is too large", params.sample_rate));
  }
  if (*hop < 1) {
    return std::unexpected(fmt::format(
        "audio_token_duration_s {} at sample_rate {} Hz gives a hop of {} samples; the hop must "
        "be at least 1 sample",
        display_float_text(params.audio_token_duration_s), params.sample_rate, *hop));
  }
  if (*window < 1) {
    return std::unexpected(fmt::format(
        "window_size_multiplier {} gives a window of {} samples; the window must be at least 1 "
        "sample",
        display_float_text(params.window_size_multiplier), *window));
  }
  // This check runs before the cast below, because a value above the std::int64_t maximum cannot
  // be represented there.
  if (params.n_fft.has_value() &&
      *params.n_fft > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(fmt::format("n_fft {} is too large", *params.n_fft));
  }
  // Without an explicit n_fft this equals the window, so the next check can only fail for an
  // explicit size; for example, n_fft 1024 with the default 1600-sample window is refused.
  const std::int64_t n_fft =
      params.n_fft.has_value() ? static_cast<std::int64_t>(*params.n_fft) : *window;
  if (*window > n_fft) {
    return std::unexpected(
        fmt::format("window of {} samples is longer than n_fft {}", *window, n_fft));
  }
  if (params.num_dmel_bins < 1 || params.num_dmel_bins > 256) {
    return std::unexpected(
        fmt::format("num_dmel_bins must be between 1 and 256, got {}", params.num_dmel_bins));
  }
  return AudioFraming{*hop, *window, n_fft};
}

std::expected<void, std::string> apply_loudness_floor(std::vector<float>& samples, double floor) {
  if (!(floor >= 0.0) || !std::isfinite(floor)) {  // -0.0 passes: it is >= 0
    return std::unexpected(fmt::format(
        "audio_rms_norm_floor must be finite and non-negative, got {}", display_float_text(floor)));
  }
  if (samples.empty() || floor == 0.0) return {};
  double sum_of_squares = 0.0;
  for (const float sample : samples) {
    const double wide = sample;
    sum_of_squares += wide * wide;
  }
  const double mean = sum_of_squares / static_cast<double>(samples.size());
  // All-zero audio has mean 0 and stays silent; NaN samples make the mean NaN and also return here
  // without scaling.
  if (!(mean > 0.0)) return {};
  const double rms = std::sqrt(mean);
  // For example, samples {0.1, -0.1} give mean 0.01 and rms 0.1. A floor of 0.2 gives factor 2 and
  // samples {0.2, -0.2}, while a floor of 0.05 returns here and leaves them unchanged.
  if (!(floor > rms)) return {};
  const auto factor = static_cast<float>(floor / rms);
  // At denormal levels the factor overflows 32 bits; scaling would turn the audio into
  // infinities and the features into NaN, so such audio counts as silence.
  if (!std::isfinite(factor)) return {};
  for (float& sample : samples) sample *= factor;
  return {};
}

std::expected<std::vector<float>, std::string> slaney_mel_filter_weights(std::int64_t sr,
                                                                         std::int64_t n_fft,
                                                                         std::int64_t n_mels,
                                                                         float fmin, float fmax) {
  if (sr < 1 || n_fft < 1 || n_mels < 1) {
    return std::unexpected(fmt::format(
        "sr, n_fft, and n_mels must be positive, got sr={}, n_fft={}, n_mels={}", sr, n_fft,
        n_mels));
  }
  if (!std::isfinite(fmin) || !std::isfinite(fmax) || !(fmin < fmax)) {
    return std::unexpected(fmt::format("invalid mel frequency range: fmin={}, fmax={}",
                                       display_float_text(fmin), display_float_text(fmax)));
  }
  // Bins run from 0 Hz up to half the rate; for example, n_fft 1600 at 16 kHz gives 801 bins
  // spaced 10 Hz apart.
  const auto n_freq = static_cast<std::size_t>(n_fft / 2 + 1);
  const auto bands = static_cast<std::size_t>(n_mels);
  std::vector<double> bin_hz(n_freq);
  for (std::size_t k = 0; k < n_freq; ++k) {
    bin_hz[k] = (static_cast<double>(k) * static_cast<double>(sr)) / static_cast<double>(n_fft);
  }
  const double mel_min = hz_to_mel(fmin);
  const double mel_max = hz_to_mel(fmax);
  // There are n_mels + 2 edges, spaced evenly in mel from fmin to fmax. Band b is a triangle
  // rising from hz[b] to hz[b+1] and falling to hz[b+2], so neighbouring bands share edges.
  std::vector<double> hz(bands + 2);
  for (std::size_t i = 0; i < hz.size(); ++i) {
    const double fraction = static_cast<double>(i) / static_cast<double>(n_mels + 1);
    hz[i] = mel_to_hz(mel_min + (mel_max - mel_min) * fraction);
  }
  std::vector<double> spacing(bands + 1);
  for (std::size_t j = 0; j < spacing.size(); ++j) {
    spacing[j] = hz[j + 1] - hz[j];
    // Each spacing is a divisor below; with many bands over a narrow range, neighbouring edges can
    // coincide in 64-bit float and give a zero spacing.
    if (!std::isfinite(spacing[j]) || !(spacing[j] > 0.0)) {
      return std::unexpected("mel frequencies must be finite and strictly increasing");
    }
  }
  std::vector<float> weights(bands * n_freq);
  for (std::size_t b = 0; b < bands; ++b) {
    // A peak height of 2 divided by the band width in Hz gives each triangle unit area.
    const double area_norm = 2.0 / (hz[b + 2] - hz[b]);
    float* row = weights.data() + b * n_freq;
    for (std::size_t k = 0; k < n_freq; ++k) {
      const double lower = (bin_hz[k] - hz[b]) / spacing[b];
      const double upper = (hz[b + 2] - bin_hz[k]) / spacing[b + 1];
      // Below the centre the rising slope is the smaller one, above it the falling slope; outside
      // the band both are negative, so the weight is clamped to 0. At hz[b+1] both slopes reach 1.
      const double t = std::max(0.0, std::min(lower, upper));
      row[k] = static_cast<float>(area_norm * t);
    }
  }
  return weights;
}

}  // namespace ossel
