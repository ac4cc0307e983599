// Encoder parameters: their debug text, the framing they imply and its refusals, the loudness
// floor, and the Slaney mel filter bank against librosa's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "embedded_python.h"
#include "fixtures.h"
#include "ossel/media/audio_features.h"

namespace ossel {
namespace {

// Non-finite inputs for the refusal tables: kNaN and kInf feed audio_token_duration_s and
// audio_rms_norm_floor, whose error texts print them as NaN, inf and -inf.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default parameters print every field in declaration order; optional fields show None, and
// floating fields keep a decimal point even when whole, as 2.0 and -7.0.
TEST(EncoderParams, DebugText) {
  std::string text;
  EncoderParams{}.fmt(text);
  EXPECT_EQ(text,
            "EncoderParams { sample_rate: 16000, window_size_multiplier: 2.0, n_fft: None, "
            "n_mels: 80, num_dmel_bins: 16, dmel_min_value: -7.0, dmel_max_value: 2.0, "
            "audio_token_duration_s: 0.05, audio_token_id: -1, audio_end_token_id: -1, "
            "input_audio_loss_weight: 0.0, expected_num_frames: None, audio_rms_norm_floor: 0.0 }");
  // Setting both optionals turns them into Some(value); only substrings are checked, so the fields
  // between them keep their defaults unexamined.
  EncoderParams custom;
  custom.n_fft = 2048;
  custom.expected_num_frames = 16000;
  custom.audio_rms_norm_floor = 0.01;
  custom.input_audio_loss_weight = 0.5f;
  text.clear();
  custom.fmt(text);
  EXPECT_NE(text.find("n_fft: Some(2048), "), std::string::npos) << text;
  EXPECT_NE(text.find("input_audio_loss_weight: 0.5, expected_num_frames: Some(16000), "
                      "audio_rms_norm_floor: 0.01 }"),
            std::string::npos)
      << text;
}

// Each row follows hop = sample_rate * audio_token_duration_s and window = hop *
// window_size_multiplier, with n_fft equal to the window unless given: at 44.1 kHz, 44100 * 0.05 =
// 2205 and 2205 * 2 = 4410. A given n_fft of 2048 is kept because it is not shorter than the
// 1600-sample window, and num_dmel_bins 256, the top of its allowed range, leaves the framing
// unchanged.
TEST(AudioFraming, params__framing) {
  struct Case {
    const char* what;
    EncoderParams params;
    AudioFraming framing;
  };
  const Case cases[] = {
      {"defaults", {}, {800, 1600, 1600}},
      {"n_fft given", testing::params_with([](auto& p) { p.n_fft = 2048; }),
       {800, 1600, 2048}},
      {"44.1 kHz", testing::params_with([](auto& p) { p.sample_rate = 44100; }),
       {2205, 4410, 4410}},
      {"one hop per window",
       testing::params_with([](auto& p) { p.window_size_multiplier = 1.0; }), {800, 800, 800}},
      {"256 levels", testing::params_with([](auto& p) { p.num_dmel_bins = 256; }),
       {800, 1600, 1600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto framing = audio_framing(c.params);
    ASSERT_TRUE(framing.has_value()) << framing.error();
    EXPECT_EQ(framing->hop, c.framing.hop);
    EXPECT_EQ(framing->window, c.framing.window);
    EXPECT_EQ(framing->n_fft, c.framing.n_fft);
  }
}

// Refusals matched by full text: a product that is not a whole number of samples (16000 * 0.0333 =
// 532.8, 800 * 1.0001 = 800.08), a hop or window below one sample including negative ones, an
// n_fft shorter than the window or too large, and num_dmel_bins outside 1..256. The 1e300 row
// shows the duration printed in full positional digits, not with an exponent.
TEST(AudioFraming, params__error) {
  struct Case {
    EncoderParams params;
    std::string error;
  };
  const Case cases[] = {
      {testing::params_with([](auto& p) { p.audio_token_duration_s = 0.0333; }),
       "sample_rate 16000 Hz has no whole-sample framing at audio_token_duration_s 0.0333 with "
       "window_size_multiplier 2"},
      {testing::params_with([](auto& p) { p.window_size_multiplier = 1.0001; }),
       "sample_rate 16000 Hz has no whole-sample framing at audio_token_duration_s 0.05 with "
       "window_size_multiplier 1.0001"},
      {testing::params_with([](auto& p) { p.audio_token_duration_s = kNaN; }),
       "sample_rate 16000 Hz has no whole-sample framing at audio_token_duration_s NaN with "
       "window_size_multiplier 2"},
      {testing::params_with([](auto& p) { p.audio_token_duration_s = 1e300; }),
       "sample_rate 16000 Hz has no whole-sample framing at audio_token_duration_s "
       "1" + std::string(300, '0') + " with window_size_multiplier 2"},
      {testing::params_with([](auto& p) { p.audio_token_duration_s = 0.0; }),
       "audio_token_duration_s 0 at sample_rate 16000 Hz gives a hop of 0 samples; the hop must "
       "be at least 1 sample"},
      {testing::params_with([](auto& p) { p.sample_rate = -16000; }),
       "audio_token_duration_s 0.05 at sample_rate -16000 Hz gives a hop of -800 samples; the "
       "hop must be at least 1 sample"},
      {testing::params_with([](auto& p) { p.window_size_multiplier = 0.0; }),
       "window_size_multiplier 0 gives a window of 0 samples; the window must be at least 1 "
       "sample"},
      {testing::params_with([](auto& p) { p.window_size_multiplier = -2.0; }),
       "window_size_multiplier -2 gives a window of -1600 samples; the window must be at least 1 "
       "sample"},
      {testing::params_with([](auto& p) { p.n_fft = 1024; }),
       "window of 1600 samples is longer than n_fft 1024"},
      {testing::params_with([](auto& p) { p.n_fft = 0; }),
       "window of 1600 samples is longer than n_fft 0"},
      {testing::params_with([](auto& p) { p.n_fft = std::numeric_limits<std::uint64_t>::max(); }),
       "n_fft 18446744073709551615 is too large"},
      {testing::params_with([](auto& p) { p.num_dmel_bins = 0; }),
       "num_dmel_bins must be between 1 and 256, got 0"},
      {testing::params_with([](auto& p) { p.num_dmel_bins = 257; }),
       "num_dmel_bins must be between 1 and 256, got 257"},
  };
  // SCOPED_TRACE carries the expected text, so a failing row is named by the refusal it should
  // have given.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto framing = audio_framing(c.params);
    ASSERT_FALSE(framing.has_value());
    EXPECT_EQ(framing.error(), c.error);
  }
}

// Alternating ±2^-10 has RMS exactly 2^-10, so the factor floor / RMS is 0.01 * 1024 = 10.24; the
// exact comparison holds only if each sample is multiplied by that factor after it is narrowed to
// float.
TEST(LoudnessFloor, QuietAudioIsRaisedByTheNarrowedFactor) {
  constexpr float kQuiet = 0x1p-10f;  // RMS exactly 2^-10 (about 0.001)
  std::vector<float> samples = {kQuiet, -kQuiet, kQuiet, -kQuiet};
  ASSERT_TRUE(apply_loudness_floor(samples, 0.01).has_value());
  const float factor = static_cast<float>(0.01 / 0x1p-10);  // 10.24 narrowed
  EXPECT_EQ(samples, (std::vector<float>{kQuiet * factor, -kQuiet * factor, kQuiet * factor,
                                         -kQuiet * factor}));
}

// The floor only raises quiet audio: louder audio, silence (RMS 0, so no factor to take), an empty
// buffer, a floor of 0 or -0.0, and an RMS already at the floor all leave every sample bit for bit
// the same.
TEST(LoudnessFloor, samples__unchanged) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    double floor;
  };
  const Case cases[] = {
      {"loud audio is not scaled down", {0.5f, -0.5f, 0.5f, -0.5f}, 0.01},
      {"silence stays silent", {0.0f, 0.0f, 0.0f}, 0.01},
      {"no samples", {}, 0.01},
      {"floor 0 is off", {0.001f, -0.001f}, 0.0},
      {"floor -0.0 is off", {0.001f, -0.001f}, -0.0},
      {"RMS equal to the floor", {0.25f, -0.25f}, 0.25},
      // The factor 0.01 / 1e-44 overflows 32 bits: scaling would make infinities.
      {"denormal audio counts as silence", {1e-44f, -1e-44f}, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> samples = c.samples;
    ASSERT_TRUE(apply_loudness_floor(samples, c.floor).has_value());
    EXPECT_EQ(samples, c.samples);
  }
}

// Floors that are negative or not finite are refused before any sample is touched, as the check
// after each refusal shows; -0.0 is not among them, since the unchanged table accepts it as off.
TEST(LoudnessFloor, floor__error) {
  const std::pair<double, std::string> cases[] = {
      {-1.0, "audio_rms_norm_floor must be finite and non-negative, got -1"},
      {-0.001, "audio_rms_norm_floor must be finite and non-negative, got -0.001"},
      {kNaN, "audio_rms_norm_floor must be finite and non-negative, got NaN"},
      {kInf, "audio_rms_norm_floor must be finite and non-negative, got inf"},
      {-kInf, "audio_rms_norm_floor must be finite and non-negative, got -inf"},
  };
  for (const auto& [floor, error] : cases) {
    std::vector<float> samples = {0.001f};
    auto applied = apply_loudness_floor(samples, floor);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), error);
    EXPECT_EQ(samples, std::vector<float>{0.001f});
  }
}

// The default bank: 801 bins 10 Hz apart; band b is zero outside (hz_b, hz_b+2), the first
// band starts at 0 Hz; the values match librosa's Slaney bank.
TEST(MelFilterBank, MatchesLibrosa) {
  // n_fft 1600 gives 1600 / 2 + 1 = 801 frequency bins, stored band by band, so the bank has 80 *
  // 801 weights and bin k of band b sits at b * 801 + k.
  auto weights = slaney_mel_filter_weights(16000, 1600, 80, 0.0f, 8000.0f);
  ASSERT_TRUE(weights.has_value()) << weights.error();
  ASSERT_EQ(weights->size(), 80u * 801u);
  // The reference comes from librosa in the embedded interpreter as little-endian float32 bytes
  // ('<f4'), copied byte for byte into floats.
  ASSERT_TRUE(testing::ensure_python());
  const std::string librosa = testing::python_bytes(
      "import librosa, numpy\n"
      "result = librosa.filters.mel(sr=16000, n_fft=1600, n_mels=80, fmin=0.0, fmax=8000.0,\n"
      "                             htk=False, norm='slaney').astype('<f4').tobytes()\n");
  ASSERT_EQ(librosa.size(), weights->size() * sizeof(float));
  std::vector<float> expected(weights->size());
  std::memcpy(expected.data(), librosa.data(), librosa.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The tolerance is one part in a million of the expected weight plus 1e-12, so weights librosa
    // makes zero must stay within 1e-12 of zero; an expected 0.002 allows 2e-9. The message
    // locates the weight as band i / 801, bin i % 801.
    ASSERT_NEAR((*weights)[i], expected[i], 1e-6f * std::fabs(expected[i]) + 1e-12f)
        << "band " << i / 801 << " bin " << i % 801;
  }
  // First band: zero at 0 Hz, rising from the next bin on; each band is a single run of
  // positive weights.
  EXPECT_EQ((*weights)[0], 0.0f);
  // Bin 1, at 10 Hz, already has weight in band 0.
  EXPECT_GT((*weights)[1], 0.0f);
  // The first loop skips leading zeros and the second walks the run of positive weights;
  // everything after that run must be exactly zero, so a second run or any negative weight fails
  // the band.
  for (std::size_t band = 0; band < 80; ++band) {
    const float* row = weights->data() + band * 801;
    std::size_t first = 0;
    while (first < 801 && row[first] == 0.0f) ++first;
    std::size_t last = first;
    while (last < 801 && row[last] > 0.0f) ++last;
    for (std::size_t k = last; k < 801; ++k) ASSERT_EQ(row[k], 0.0f) << band << " " << k;
  }
}

// sr, n_fft and n_mels are refused when zero or negative, with one text naming all three values;
// the range is refused when fmin is not below fmax (equal counts), and also for a NaN fmin or an
// infinite fmax, with floats printed in short form such as 100.5 and 0.1.
TEST(MelFilterBank, arguments__error) {
  struct Case {
    std::int64_t sr, n_fft, n_mels;
    float fmin, fmax;
    std::string error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0, 1600, 80, 0.0f, 8000.0f,
       "sr, n_fft, and n_mels must be positive, got sr=0, n_fft=1600, n_mels=80"},
      {16000, -1, 80, 0.0f, 8000.0f,
       "sr, n_fft, and n_mels must be positive, got sr=16000, n_fft=-1, n_mels=80"},
      {16000, 1600, 0, 0.0f, 8000.0f,
       "sr, n_fft, and n_mels must be positive, got sr=16000, n_fft=1600, n_mels=0"},
      {16000, 1600, 80, 8000.0f, 8000.0f, "invalid mel frequency range: fmin=8000, fmax=8000"},
      {16000, 1600, 80, 100.5f, 0.1f, "invalid mel frequency range: fmin=100.5, fmax=0.1"},
      {16000, 1600, 80, nan, 8000.0f, "invalid mel frequency range: fmin=NaN, fmax=8000"},
      {16000, 1600, 80, 0.0f, std::numeric_limits<float>::infinity(),
       "invalid mel frequency range: fmin=0, fmax=inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto weights = slaney_mel_filter_weights(c.sr, c.n_fft, c.n_mels, c.fmin, c.fmax);
    ASSERT_FALSE(weights.has_value());
    EXPECT_EQ(weights.error(), c.error);
  }
}

}  // namespace
}  // namespace ossel
