// The encoder's tensor side: log-mel against torch's STFT and librosa's filter bank on the same
// padded samples, dmel indices against a numpy discretisation, frame counts, the caches, and
// the encoder's record and texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "ossel/media/audio_features.h"
#include "ossel/torch/compat.h"

namespace ossel {
namespace {

namespace compat = torch_stable::compat;
using torch_stable::Tensor;

// Each test in this fixture is skipped, not failed, when bind_torch returns a non-empty failure
// text.
class AudioEncoder : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = testing::bind_torch();
    if (!failure.empty()) GTEST_SKIP() << "torch unavailable: " << failure;
  }
};

// Builds a float tensor of `shape` from `values` and turns the result into a plain Tensor with
// compat::or_stop, so tests can use it directly.
Tensor float_tensor(const std::vector<float>& values, std::vector<std::int64_t> shape) {
  return compat::or_stop(compat::from_slice(std::span<const float>(values), shape));
}

template <class T>
std::vector<T> elements(const Tensor& t, compat::Kind kind) {
  // The tensor is converted to `kind` and made contiguous, so the raw copy below reads elements in
  // row-major order. T must have the element size of `kind`.
  const Tensor c = compat::contiguous(compat::to_kind(t, kind));
  std::vector<T> out(static_cast<std::size_t>(compat::numel(c)));
  // The copy is skipped for an empty tensor, so data_ptr is never read when there are no elements.
  if (!out.empty()) std::memcpy(out.data(), compat::data_ptr(c), out.size() * sizeof(T));
  return out;
}

std::string as_bytes(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// Seeded tone plus noise, silent for its last 3200 samples (low levels in those frames).
std::vector<float> test_signal(std::size_t n) {
  std::vector<float> out(n, 0.0f);
  // This is a fixed-seed linear congruential generator, so every run gets the same signal. state
  // >> 8 keeps 24 bits, and dividing by 2^24 gives [0, 1), which becomes noise in [-0.01, 0.01)
  // around a 0.3-amplitude 440 Hz sine at 16 kHz.
  std::uint32_t state = 12345;
  // The i + 3200 < n test leaves the last 3200 samples at zero. It also avoids unsigned
  // wrap-around: when n <= 3200, the whole signal stays silent.
  for (std::size_t i = 0; i + 3200 < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
    out[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 440.0 * i / 16000.0) + noise);
  }
  return out;
}

// Defaults with 16000 and 16001 samples: 20 and 21 frames; the log-mel equals torch's STFT
// magnitude times librosa's Slaney bank on the same padded samples (800 zeros in front, the
// tail filled to a whole hop), and every dmel index is numpy's nearest level of that log-mel.
TEST_F(AudioEncoder, LogMelAndDmelMatchTorchLibrosaAndNumpy) {
  // The right-hand padding is 800 - 1 - ((n + 799) % 800). For 16000 it is 0, giving 16800 padded
  // samples and (16800 - 1600)/800 + 1 = 20 frames. For 16001 it is 799, giving 17600 samples and
  // 21 frames.
  for (const std::size_t n : {std::size_t{16000}, std::size_t{16001}}) {
    SCOPED_TRACE(n);
    const std::vector<float> samples = test_signal(n);
    // The arguments are sample rate 16000, n_fft 1600, hop 800, window 1600, 80 mel bands, 16 dmel
    // bins, and a level range of -7 to 2.
    auto features = compute_dmel(float_tensor(samples, {static_cast<std::int64_t>(n)}), 16000,
                                 1600, 800, 1600, 80, 16, -7.0f, 2.0f);
    ASSERT_TRUE(features.has_value()) << features.error();
    // `first` holds the uint8 dmel indices and `second` holds the float log-mel, both shaped
    // frames × bands.
    const auto& [dmel, log_mel] = *features;
    const std::int64_t frames = n == 16000 ? 20 : 21;
    EXPECT_EQ(compat::size(dmel), (std::vector<std::int64_t>{frames, 80}));
    EXPECT_EQ(compat::kind(dmel), compat::Kind::kUint8);
    EXPECT_EQ(compat::size(log_mel), (std::vector<std::int64_t>{frames, 80}));
    EXPECT_EQ(compat::kind(log_mel), compat::Kind::kFloat);

    // The script reads the samples under the name `samples` and leaves its answer in `result`.
    testing::set_python_bytes("samples", as_bytes(samples));
    // The power is clamped at 1e-10 before the square root, and the mel energy is clamped before
    // log10. The result is transposed to frames × bands so that it lines up element for element
    // with `ours`.
    const std::string reference = testing::python_bytes(
        "import numpy as np, torch, librosa\n"
        "x = np.frombuffer(samples, dtype='<f4')\n"
        "right = 800 - 1 - ((len(x) + 800 - 1) % 800)\n"
        "padded = torch.from_numpy(np.pad(x, (800, right)).copy())[None]\n"
        "s = torch.stft(padded, 1600, hop_length=800, win_length=1600,\n"
        "               window=torch.hann_window(1600, periodic=True), center=False,\n"
        "               normalized=False, onesided=True, return_complex=True)\n"
        "mag = torch.sqrt(torch.clamp(s.real ** 2 + s.imag ** 2, min=1e-10))[0].numpy()\n"
        "bank = librosa.filters.mel(sr=16000, n_fft=1600, n_mels=80, fmin=0.0, fmax=8000.0,\n"
        "                           htk=False, norm='slaney')\n"
        "mel = np.log10(np.maximum(bank @ mag, 1e-10)).astype('<f4')\n"
        "result = np.ascontiguousarray(mel.T).tobytes()\n");
    const auto ours = elements<float>(log_mel, compat::Kind::kFloat);
    ASSERT_EQ(reference.size(), ours.size() * sizeof(float));
    std::vector<float> expected(ours.size());
    std::memcpy(expected.data(), reference.data(), reference.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      // The index is reported as frame i/80 and band i%80; the tolerance is 2e-5.
      ASSERT_NEAR(ours[i], expected[i], 2e-5f) << "frame " << i / 80 << " band " << i % 80;
    }

    // The discretiser is given our own log-mel, not the reference, so the index check does not
    // depend on the 2e-5 log-mel tolerance.
    testing::set_python_bytes("log_mel", as_bytes(ours));
    // There are 16 levels, 0.6 apart from -7 to 2. argmin takes the first minimum, so a value
    // exactly between two levels gets the lower index.
    const std::string levels = testing::python_bytes(
        "import numpy as np\n"
        "v = np.clip(np.frombuffer(log_mel, dtype='<f4').astype(np.float64), -7.0, 2.0)\n"
        "grid = np.linspace(-7.0, 2.0, 16)\n"
        "result = np.argmin(np.abs(v[:, None] - grid[None, :]), axis=1).astype(np.uint8)"
        ".tobytes()\n");
    const auto indices = elements<std::uint8_t>(dmel, compat::Kind::kUint8);
    ASSERT_EQ(levels.size(), indices.size());
    // Together these flags require the tone to reach the upper half of the levels and the silent
    // tail to reach a level of 4 or lower, so the indices are not all one value.
    bool has_low = false;
    bool has_highest_half = false;
    for (std::size_t i = 0; i < indices.size(); ++i) {
      ASSERT_EQ(indices[i], static_cast<std::uint8_t>(levels[i])) << i;
      ASSERT_LE(indices[i], 15);
      has_low = has_low || indices[i] <= 4;
      has_highest_half = has_highest_half || indices[i] >= 8;
    }
    EXPECT_TRUE(has_low);
    EXPECT_TRUE(has_highest_half);
  }
}

TEST_F(AudioEncoder, DiscretizeClampsAndTiesGoToTheLowerLevel) {
  // Defaults: -9.3 clamps to -7.0 (index 0), 5 to 2.0 (index 15); each level maps to itself.
  std::vector<float> values = {-9.3f, 5.0f};
  // -7 + 0.6·i for i = 0..15 are exactly the grid levels. With the two clamped values this makes
  // 18 values, filling the {2, 9} shape.
  for (int i = 0; i < 16; ++i) values.push_back(static_cast<float>(-7.0 + 0.6 * i));
  auto levels = discretize_dmel(float_tensor(values, {2, 9}), 16, -7.0f, 2.0f);
  ASSERT_TRUE(levels.has_value()) << levels.error();
  EXPECT_EQ(compat::size(levels->first), (std::vector<std::int64_t>{2, 9}));
  std::vector<std::uint8_t> expected_index = {0, 15};
  for (std::uint8_t i = 0; i < 16; ++i) expected_index.push_back(i);
  EXPECT_EQ(elements<std::uint8_t>(levels->first, compat::Kind::kUint8), expected_index);
  // `second` holds the level value each element maps to, so the clamped inputs come back as -7.0
  // and 2.0.
  const auto level_values = elements<float>(levels->second, compat::Kind::kFloat);
  EXPECT_EQ(level_values[0], -7.0f);
  EXPECT_EQ(level_values[1], 2.0f);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(level_values[2 + i], static_cast<float>(-7.0 + 0.6 * i)) << i;
  }

  // Levels 0, 1, 2: exactly halfway values take the lower one.
  auto ties = discretize_dmel(float_tensor({0.5f, 1.5f, 0.49f, 1.51f}, {4}), 3, 0.0f, 2.0f);
  ASSERT_TRUE(ties.has_value()) << ties.error();
  EXPECT_EQ(elements<std::uint8_t>(ties->first, compat::Kind::kUint8),
            (std::vector<std::uint8_t>{0, 1, 0, 2}));
}

TEST_F(AudioEncoder, CallsWithTheSameParametersBuildBankAndWindowOnce) {
  const Tensor audio = float_tensor(test_signal(4000), {1, 4000});
  // A parameter set no other test uses: 12 kHz, 40 bands, window 300 in an FFT of 512.
  const FeatureCacheBuilds before = feature_cache_builds();
  auto first = compute_dmel(audio, 12000, 512, 150, 300, 40, 16, -7.0f, 2.0f);
  ASSERT_TRUE(first.has_value()) << first.error();
  const FeatureCacheBuilds middle = feature_cache_builds();
  EXPECT_EQ(middle.mel_filter_banks, before.mel_filter_banks + 1);
  EXPECT_EQ(middle.hann_windows, before.hann_windows + 1);
  // Four threads repeat the same call at once. The counters must not move, and each result must
  // equal the first one.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto again = compute_dmel(audio, 12000, 512, 150, 300, 40, 16, -7.0f, 2.0f);
      ASSERT_TRUE(again.has_value());
      EXPECT_TRUE(compat::equal(again->first, first->first));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const FeatureCacheBuilds after = feature_cache_builds();
  EXPECT_EQ(after.mel_filter_banks, middle.mel_filter_banks);
  EXPECT_EQ(after.hann_windows, middle.hann_windows);
  EXPECT_EQ(compat::size(first->first), (std::vector<std::int64_t>{27, 40}));  // ceil(4000/150)
}

TEST_F(AudioEncoder, ComputeDmel_arguments__error) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::int64_t n_fft, hop, window, n_mels, bins;
    std::string error;
  };
  // The error prefixes show the stage that refused the input: the shape check, then "log-mel
  // computation failed", then "dmel discretization failed". The bin count must lie in 1..256.
  const Case cases[] = {
      {{2, 5}, 1600, 800, 1600, 80, 16, "audio must be [N] or [1,N], got shape [2, 5]"},
      {{1, 1, 10}, 1600, 800, 1600, 80, 16, "audio must be [N] or [1,N], got shape [1, 1, 10]"},
      {{100}, 1600, 800, 1600, 0, 16,
       "log-mel computation failed: RuntimeError: sr, n_fft, and n_mels must be positive, got "
       "sr=16000, n_fft=1600, n_mels=0"},
      {{100}, 1600, 0, 1600, 80, 16,
       "log-mel computation failed: RuntimeError: log-mel needs 1 <= hop, 1 <= window <= n_fft, "
       "got hop=0, window=1600, n_fft=1600"},
      {{100}, 1000, 800, 1600, 80, 16,
       "log-mel computation failed: RuntimeError: log-mel needs 1 <= hop, 1 <= window <= n_fft, "
       "got hop=800, window=1600, n_fft=1000"},
      {{0}, 1600, 800, 1600, 80, 16,
       "log-mel computation failed: RuntimeError: audio of 0 samples gives no analysis frame of "
       "n_fft 1600"},
      {{100}, 1600, 800, 1600, 80, 0,
       "dmel discretization failed: RuntimeError: num_dmel_bins must be between 1 and 256, got 0"},
      {{100}, 1600, 800, 1600, 80, 257,
       "dmel discretization failed: RuntimeError: num_dmel_bins must be between 1 and 256, got "
       "257"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The element count is the product of the shape, so {0} builds an empty tensor.
    std::int64_t count = 1;
    for (const std::int64_t size : c.shape) count *= size;
    const Tensor audio = float_tensor(std::vector<float>(count, 0.1f), c.shape);
    auto features =
        compute_dmel(audio, 16000, c.n_fft, c.hop, c.window, c.n_mels, c.bins, -7.0f, 2.0f);
    ASSERT_FALSE(features.has_value());
    EXPECT_EQ(features.error(), c.error);
  }
}

TEST_F(AudioEncoder, EncodeAudioRecord) {
  OSSEL_REQUIRE_AUDIO_FIXTURES();
  EncoderParams params;
  params.audio_token_id = 7;
  params.audio_end_token_id = 8;
  params.input_audio_loss_weight = 0.5f;
  // 3001 samples give ceil(3001/800) = 4 audio tokens weighted 0.5, plus one end token weighted
  // 0.0.
  params.expected_num_frames = 3001;  // equal to the sample count: passes
  auto encoded = encode_audio(testing::read_fixture("wav_s16_mono.wav"), params);
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  EXPECT_EQ(encoded->token_ids, (std::vector<std::int64_t>{7, 7, 7, 7, 8}));  // ceil(3001/800)
  EXPECT_EQ(encoded->loss_weights, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.0f}));
  EXPECT_EQ(compat::size(encoded->dmel), (std::vector<std::int64_t>{4, 80}));
  // The record's dmel has kind kInt, while compute_dmel itself returns kUint8.
  EXPECT_EQ(compat::kind(encoded->dmel), compat::Kind::kInt);
  EXPECT_EQ(compat::size(encoded->log_mel), (std::vector<std::int64_t>{4, 80}));

  // 0.1 s at 44.1 kHz is resampled to 1600 samples: 2 frames.
  auto resampled = encode_audio(testing::read_fixture("wav_44k.wav"), EncoderParams{});
  ASSERT_TRUE(resampled.has_value()) << resampled.error();
  // Default params give 2 frames plus the end token, all with id -1.
  EXPECT_EQ(resampled->token_ids, (std::vector<std::int64_t>{-1, -1, -1}));
}

TEST_F(AudioEncoder, EncodeAudio_params__error) {
  OSSEL_REQUIRE_AUDIO_FIXTURES();
  const std::string file = testing::read_fixture("wav_s16_mono.wav");
  struct Case {
    std::string bytes;
    EncoderParams params;
    std::string error;
  };
  // encode_audio("") is refused as "audio decoded to no samples", while decoding empty bytes
  // directly gives a probe error. Empty input therefore never reaches that probe in this path.
  const Case cases[] = {
      {file, testing::params_with([](auto& p) { p.expected_num_frames = 3000; }),
       "expected_num_frames trim/pad compatibility is unavailable in the public encoder"},
      {file, testing::params_with([](auto& p) { p.audio_token_duration_s = 0.0333; }),
       "sample_rate 16000 Hz has no whole-sample framing at audio_token_duration_s 0.0333 with "
       "window_size_multiplier 2"},
      {file, testing::params_with([](auto& p) { p.audio_rms_norm_floor = -1.0; }),
       "audio_rms_norm_floor must be finite and non-negative, got -1"},
      {"", {}, "audio decoded to no samples"},
      {"junk", {}, "Probe error: Invalid data found when processing input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto encoded = encode_audio(c.bytes, c.params);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error(), c.error);
  }
}

}  // namespace
}  // namespace ossel
