// The audio encoder's tensor side: log-mel spectrogram, dmel discretisation and the encoder that
// runs decoding, loudness floor and features in order.
//
// The spectrogram zero-pads instead of centring: n_fft - hop zeros in front give the first frame
// its left context, the tail is filled to a whole hop, and the STFT then yields exactly
// ceil(N / hop) frames. Filter banks and Hann windows are built once per parameter set and kept
// in two process-wide maps; each map's mutex is held for one lookup or one insertion, never
// while building, so two threads may build the same entry and the later insertion stays.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <map>
#include <mutex>
#include <tuple>

#include "ossel/base/panic.h"
#include "ossel/media/audio_features.h"
#include "ossel/media/audio_resample.h"
#include "ossel/torch/compat.h"

namespace ossel {
namespace {

namespace compat = torch_stable::compat;
using compat::Kind;
using torch_stable::Tensor;

std::atomic<std::uint64_t> mel_filter_bank_builds{0};
std::atomic<std::uint64_t> hann_window_builds{0};

// A process-wide map of cached tensors behind one mutex. Entries are handed out as shallow
// clones, so a cached tensor is never written. A stop (Panic) while the mutex is held poisons
// the cache; every later use then stops with `poisoned_text`.
template <class Key>
class TensorCache {
 public:
  explicit TensorCache(const char* poisoned_text) : poisoned_text_(poisoned_text) {}

  // A shallow clone of the entry for `key`, if there is one. Takes mutex_.
  std::optional<Tensor> find(const Key& key) {
    return locked([&]() -> std::optional<Tensor> {
      const auto it = entries_.find(key);
      if (it == entries_.end()) return std::nullopt;
      return compat::shallow_clone(it->second);
    });
  }

  // Stores a shallow clone of `value` under `key`, replacing an entry stored meanwhile. Takes
  // mutex_.
  void insert(const Key& key, const Tensor& value) {
    Tensor entry = compat::shallow_clone(value);
    locked([&] { entries_.insert_or_assign(key, std::move(entry)); });
  }

 private:
  template <class Body>
  auto locked(Body body) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) panic(poisoned_text_);
    try {
      return body();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  const char* poisoned_text_;
  std::mutex mutex_;
  bool poisoned_ = false;           // L >= mutex_
  std::map<Key, Tensor> entries_;  // L >= mutex_
};

// (sample rate, n_fft, n_mels, bits of fmin, bits of fmax): the frequencies compare exactly,
// and a NaN cannot break the map's ordering.
using MelKey = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::uint32_t, std::uint32_t>;

TensorCache<MelKey>& mel_filter_cache() {
  static TensorCache<MelKey> cache("mel cache poisoned");
  return cache;
}

TensorCache<std::int64_t>& hann_window_cache() {
  static TensorCache<std::int64_t> cache("hann cache poisoned");
  return cache;
}

std::expected<Tensor, std::string> mel_filter_bank(std::int64_t sr, std::int64_t n_fft,
                                                   std::int64_t n_mels, float fmin, float fmax) {
  const MelKey key{sr, n_fft, n_mels, std::bit_cast<std::uint32_t>(fmin),
                   std::bit_cast<std::uint32_t>(fmax)};
  if (auto hit = mel_filter_cache().find(key)) return std::move(*hit);
  auto weights = slaney_mel_filter_weights(sr, n_fft, n_mels, fmin, fmax);
  if (!weights) return std::unexpected(std::move(weights.error()));
  mel_filter_bank_builds.fetch_add(1, std::memory_order_relaxed);
  const std::array<std::int64_t, 2> shape = {n_mels, n_fft / 2 + 1};
  Tensor bank = compat::contiguous(compat::to_kind(
      compat::or_stop(compat::from_slice(std::span<const float>(*weights), shape)), Kind::kFloat));
  mel_filter_cache().insert(key, bank);
  return bank;
}

Tensor hann_window(std::int64_t window) {
  if (auto hit = hann_window_cache().find(window)) return std::move(*hit);
  hann_window_builds.fetch_add(1, std::memory_order_relaxed);
  Tensor built = compat::contiguous(compat::to_kind(
      compat::hann_window(window, /*periodic=*/true, compat::Options{Kind::kFloat}),
      Kind::kFloat));
  hann_window_cache().insert(window, built);
  return built;
}

std::string shape_error(const Tensor& t) {
  return "audio must be [N] or [1,N], got shape " + torch_stable::shape_text(compat::size(t));
}

bool is_mono_shape(const std::vector<std::int64_t>& sizes) {
  return sizes.size() == 1 || (sizes.size() == 2 && sizes[0] == 1);
}

}  // namespace

FeatureCacheBuilds feature_cache_builds() {
  return {mel_filter_bank_builds.load(std::memory_order_relaxed),
          hann_window_builds.load(std::memory_order_relaxed)};
}

std::expected<Tensor, std::string> log_mel_spectrogram(const Tensor& audio,
                                                       std::int64_t sample_rate,
                                                       std::int64_t n_fft, std::int64_t window,
                                                       std::int64_t hop, std::int64_t n_mels,
                                                       float fmin, float fmax) {
  Tensor x = compat::to_kind(compat::to_device(audio, compat::Device::cpu()), Kind::kFloat);
  const std::vector<std::int64_t> sizes = compat::size(x);
  if (!is_mono_shape(sizes)) return std::unexpected(shape_error(x));
  if (sizes.size() == 1) x = compat::unsqueeze(x, 0);
  // Framings the transform cannot use would stop inside libtorch or divide by zero below.
  if (hop < 1 || window < 1 || window > n_fft) {
    return std::unexpected(fmt::format(
        "log-mel needs 1 <= hop, 1 <= window <= n_fft, got hop={}, window={}, n_fft={}", hop,
        window, n_fft));
  }
  const std::int64_t n = sizes.back();
  const std::int64_t left = std::max<std::int64_t>(n_fft - hop, 0);
  // ceil(n / hop) * hop - n
  const std::int64_t right = hop - 1 - ((n + hop - 1) % hop);
  if (left + n + right < n_fft) {
    return std::unexpected(
        fmt::format("audio of {} samples gives no analysis frame of n_fft {}", n, n_fft));
  }
  const std::array<std::int64_t, 2> padding = {left, right};
  const Tensor padded = compat::or_stop(torch_stable::ops::pad(x, padding));

  auto bank = mel_filter_bank(sample_rate, n_fft, n_mels, fmin, fmax);
  if (!bank) return std::unexpected(std::move(bank.error()));
  const Tensor hann = hann_window(window);

  const Tensor spectrum = compat::or_stop(torch_stable::ops::stft(
      padded, n_fft, hop, window, &hann, /*normalized=*/false, /*onesided=*/true,
      /*return_complex=*/true, /*align_to_window=*/false));
  const Tensor parts = compat::view_as_real(spectrum);
  const Tensor re = compat::select(parts, 3, 0);
  const Tensor im = compat::select(parts, 3, 1);
  const Tensor power = compat::add(compat::square(re), compat::square(im));
  const Tensor magnitude = compat::sqrt(compat::clamp_min(power, 1e-10));
  const Tensor mel = compat::matmul(*bank, compat::squeeze_dim(magnitude, 0));
  return compat::log10(compat::clamp_min(mel, 1e-10));
}

std::expected<std::pair<Tensor, Tensor>, std::string> discretize_dmel(const Tensor& log_mel,
                                                                      std::int64_t num_dmel_bins,
                                                                      float dmel_min_value,
                                                                      float dmel_max_value) {
  if (num_dmel_bins < 1 || num_dmel_bins > 256) {
    return std::unexpected(
        fmt::format("num_dmel_bins must be between 1 and 256, got {}", num_dmel_bins));
  }
  const double lo = dmel_min_value;
  const double hi = dmel_max_value;
  const Tensor x = compat::contiguous(
      compat::to_kind(compat::to_device(log_mel, compat::Device::cpu()), Kind::kDouble));
  const Tensor clamped = compat::clamp_max(compat::clamp_min(x, lo), hi);
  const Tensor levels = compat::linspace(num_dmel_bins, lo, hi, compat::Options{Kind::kDouble});
  // [n_mels, frames, bins] distances; argmin keeps the first minimum, so ties go to the lower
  // level.
  const Tensor distance = compat::abs(compat::sub(compat::unsqueeze(clamped, -1), levels));
  const Tensor index = compat::argmin(distance, -1, /*keepdim=*/false);
  const std::array<std::int64_t, 1> flat = {-1};
  const Tensor chosen = compat::index_select(levels, 0, compat::reshape(index, flat));
  Tensor values = compat::to_kind(compat::reshape(chosen, compat::size(index)), Kind::kFloat);
  return std::pair{compat::to_kind(index, Kind::kUint8), std::move(values)};
}

std::expected<std::pair<Tensor, Tensor>, std::string> compute_dmel(
    const Tensor& audio, std::int64_t sample_rate, std::int64_t n_fft, std::int64_t hop,
    std::int64_t window, std::int64_t n_mels, std::int64_t num_dmel_bins, float dmel_min_value,
    float dmel_max_value) {
  const Tensor x = compat::contiguous(
      compat::to_kind(compat::to_device(audio, compat::Device::cpu()), Kind::kFloat));
  if (!is_mono_shape(compat::size(x))) return std::unexpected(shape_error(x));
  const float fmax = static_cast<float>(sample_rate) / 2.0f;
  auto log_mel = log_mel_spectrogram(x, sample_rate, n_fft, window, hop, n_mels, 0.0f, fmax);
  if (!log_mel) {
    return std::unexpected("log-mel computation failed: RuntimeError: " + log_mel.error());
  }
  auto levels = discretize_dmel(compat::shallow_clone(*log_mel), num_dmel_bins, dmel_min_value,
                                dmel_max_value);
  if (!levels) {
    return std::unexpected("dmel discretization failed: RuntimeError: " + levels.error());
  }
  Tensor dmel = compat::contiguous(
      compat::transpose(compat::contiguous(compat::to_kind(levels->first, Kind::kUint8)), 0, 1));
  Tensor features = compat::contiguous(
      compat::transpose(compat::contiguous(compat::to_kind(*log_mel, Kind::kFloat)), 0, 1));
  return std::pair{std::move(dmel), std::move(features)};
}

std::expected<EncodedAudio, std::string> encode_audio(std::string_view bytes,
                                                      const EncoderParams& params) {
  auto framing = audio_framing(params);
  if (!framing) return std::unexpected(std::move(framing.error()));
  auto samples = resample_audio(bytes, static_cast<std::uint32_t>(params.sample_rate));
  if (!samples) return std::unexpected(std::move(samples.error()));
  if (auto floored = apply_loudness_floor(*samples, params.audio_rms_norm_floor); !floored) {
    return std::unexpected(std::move(floored.error()));
  }
  const std::array<std::int64_t, 1> shape = {static_cast<std::int64_t>(samples->size())};
  const Tensor audio = compat::or_stop(compat::from_slice(std::span<const float>(*samples), shape));
  if (params.expected_num_frames.has_value() && *params.expected_num_frames != samples->size()) {
    return std::unexpected("expected_num_frames trim/pad compatibility is unavailable in the "
                           "public encoder");
  }
  // An empty recording has no frame to analyse; libtorch's STFT would stop the call.
  if (samples->empty()) return std::unexpected("audio decoded to no samples");

  auto features = compute_dmel(audio, params.sample_rate, framing->n_fft, framing->hop,
                               framing->window, params.n_mels, params.num_dmel_bins,
                               params.dmel_min_value, params.dmel_max_value);
  if (!features) return std::unexpected(std::move(features.error()));
  EncodedAudio out{.log_mel = std::move(features->second),
                   .dmel = compat::contiguous(compat::to_kind(
                       compat::to_device(features->first, compat::Device::cpu()), Kind::kInt))};
  const auto frames = static_cast<std::size_t>(compat::size(out.dmel).at(0));
  out.token_ids.assign(frames, params.audio_token_id);
  out.token_ids.push_back(params.audio_end_token_id);
  out.loss_weights.assign(frames, params.input_audio_loss_weight);
  out.loss_weights.push_back(0.0f);
  return out;
}

}  // namespace ossel
