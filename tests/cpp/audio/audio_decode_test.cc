// Audio decoding: every accepted container and codec against the samples it must give, the
// refusals and their texts, and bytes that are not audio.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures.h"
#include "ossel/media/audio_decode.h"

namespace ossel {
namespace {

using testing::read_fixture;
using testing::read_samples;

// Lossless files give exactly the conversion table's samples, bit for bit.
TEST(DecodeAudioFile, lossless_file__exact_samples) {
  // Every name here is decoded, including the FLAC files, and each must match its stored samples
  // bit for bit.
  OSSEL_REQUIRE_AUDIO_FIXTURES();
  const char* const names[] = {"wav_u8",  "wav_s16",  "wav_s16_mono", "wav_s32",
                               "wav_f32", "wav_f64",  "flac_s16",     "flac_s24"};
  // Each const char* is copied into a std::string so that `+` and starts_with can build the file
  // names: "flac_s24" reads flac_s24.flac, "wav_u8" reads wav_u8.wav, and both read
  // "<name>.expected.f32".
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    const std::string file = read_fixture(name + (name.starts_with("flac") ? ".flac" : ".wav"));
    ASSERT_FALSE(file.empty());
    // The same "input.wav" name is passed for FLAC, WAV and, below, the lossy formats, and every
    // one is expected to decode.
    auto decoded = decode_audio_file(file, "input.wav");
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, 16000u);
    const std::vector<float> expected = read_samples(name + ".expected.f32");
    ASSERT_EQ(decoded->samples.size(), expected.size());
    // The bits are compared rather than the float values, because float equality would accept -0.0
    // against 0.0.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Bit-exact, so -0.0 and 0.0 differ too.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(decoded->samples[i]),
                std::bit_cast<std::uint32_t>(expected[i]))
          << "sample " << i << ": " << decoded->samples[i] << " vs " << expected[i];
    }
  }
}

// Lossy files give the sample count and values of the command-line tool's decode.
TEST(DecodeAudioFile, lossy_file__reference_samples) {
  OSSEL_REQUIRE_AUDIO_FIXTURES();
  const char* const files[] = {"ogg_vorbis.ogg", "mp3.mp3",       "mp4_aac.m4a", "adts_aac.aac",
                               "webm_vorbis.webm", "mka_flac.mka", "mp2.mp2",   "wav_adpcm.wav"};
  for (const std::string file : files) {
    SCOPED_TRACE(file);
    auto decoded = decode_audio_file(read_fixture(file), "input.wav");
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, 16000u);
    // The reference name is the fixture name up to its first dot: "mp4_aac.m4a" reads
    // mp4_aac.reference.f32.
    const std::vector<float> reference =
        read_samples(file.substr(0, file.find('.')) + ".reference.f32");
    ASSERT_EQ(decoded->samples.size(), reference.size());
    // The largest absolute difference over all samples must stay within 1e-5, which allows lossy
    // decoders to differ by rounding.
    float max_difference = 0.0f;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      max_difference = std::max(max_difference, std::fabs(decoded->samples[i] - reference[i]));
    }
    EXPECT_LE(max_difference, 1e-5f);
  }
}

TEST(DecodeAudioFile, SampleLimitStopsTheDecodeWithAClearError) {
  OSSEL_REQUIRE_AUDIO_FIXTURES();
  const std::string file = read_fixture("wav_opposite.wav");  // 800 samples
  // The limit is inclusive: the 800-sample file passes with a limit of 800 and fails with 799,
  // giving exactly the text checked below.
  auto at_limit = decode_audio_file(file, "input.wav", 800);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->samples.size(), 800u);
  auto over = decode_audio_file(file, "input.wav", 799);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Decode error: decoded audio exceeds 799 samples");
}

TEST(DecodeAudioFile, OppositeStereoChannelsMixToZero) {
  OSSEL_REQUIRE_AUDIO_FIXTURES();
  auto decoded = decode_audio_file(read_fixture("wav_opposite.wav"), "input.wav");
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->samples.size(), 800u);
  // Each stereo frame holds opposite values, so mixing to mono must give zero; float equality also
  // accepts -0.0 here.
  for (const float sample : decoded->samples) ASSERT_EQ(sample, 0.0f);
}

TEST(DecodeAudioFile, file__error) {
  OSSEL_REQUIRE_AUDIO_FIXTURES();
  struct Case {
    std::string file;
    std::string error;
  };
  // Each error text is compared whole, so any change of wording in the decoder breaks these cases.
  const Case cases[] = {
      {"wav_s24.wav", "Unsupported audio sample format"},
      {"wav_truncated.wav",
       "Frame count mismatch: expected 2000 frames from metadata, but decoded 1900 frames. "
       "Likely packet drops."},
      {"ogg_opus.ogg", "Decoder error: Decoder not found"},
      {"flac_overstated.flac",
       "Frame count mismatch: expected 5100 frames from metadata, but decoded 5000 frames. "
       "Likely packet drops."},
      {"flac_truncated.flac", "Decode error: Invalid data found when processing input"},
      {"aiff_s16.aiff", "Probe error: Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto decoded = decode_audio_file(read_fixture(c.file), "input.wav");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(DecodeAudioFile, BytesThatAreNotAudioFailTheProbe) {
  // This test needs no fixtures. Only the "Probe error: " prefix is checked, not the text after
  // it.
  const std::string inputs[] = {"", "not audio at all", std::string(100000, '\0'),
                                "RIFF\x10\0\0\0WAVEfmt "};
  for (const std::string& input : inputs) {
    auto decoded = decode_audio_file(input, "input.wav");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_TRUE(decoded.error().starts_with("Probe error: ")) << decoded.error();
  }
}

// Cutting or damaging a real file anywhere gives samples or an error, never a crash.
TEST(DecodeAudioFile, DamagedFilesFailOrDecode) {
  OSSEL_REQUIRE_AUDIO_FIXTURES();
  for (const std::string file : {"mp3.mp3", "ogg_vorbis.ogg", "flac_s16.flac", "mp4_aac.m4a"}) {
    const std::string bytes = read_fixture(file);
    // The step is size/17 + 1, so a 1000-byte file is cut at 0, 59, ..., 944, which is 17 cuts.
    // The +1 keeps the step above zero for files shorter than 17 bytes.
    for (std::size_t cut = 0; cut < bytes.size(); cut += bytes.size() / 17 + 1) {
      std::string damaged = bytes;
      (void)decode_audio_file(std::string_view(damaged).substr(0, cut), "input.wav");
      // Every 97th byte from the cut onward is XORed with 0x5a. `damaged` is copied fresh from
      // `bytes` on each pass, so the damage never builds up across cuts.
      for (std::size_t i = cut; i < damaged.size(); i += 97) damaged[i] ^= 0x5a;
      (void)decode_audio_file(damaged, "input.wav");
    }
  }
}

}  // namespace
}  // namespace ossel
