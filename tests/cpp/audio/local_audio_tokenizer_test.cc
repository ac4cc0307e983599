// LocalAudioTokenizer: the order of its checks, the source kinds (paths, base64 data: URIs,
// the rest refused), the error texts, and the dmel tensor it hands out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../chat/fake_tokenizer.h"
#include "fixtures.h"
#include "ossel/base/base64.h"
#include "ossel/media/libtorch_tensor.h"
#include "ossel/media/local_audio_tokenizer.h"
#include "ossel/torch/compat.h"

namespace ossel {
namespace {

namespace compat = torch_stable::compat;

// Each test needs torch bound and the fixture files; SetUp skips the test when either is
// unavailable, checking torch first, so a missing torch is the reason reported.
class LocalAudioTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = testing::bind_torch();
    if (!failure.empty()) GTEST_SKIP() << "torch unavailable: " << failure;
    OSSEL_REQUIRE_AUDIO_FIXTURES();
  }

  // A floor of 0.01 makes a non-default value visible at the end of the debug text.
  static EncoderParams renderer_params() {
    EncoderParams params;
    params.audio_rms_norm_floor = 0.01;
    return params;
  }

  // The default FakeTokenizer has the special token "audio", whose id successful tokenize calls
  // hand back.
  const testing::FakeTokenizer tokenizer_;
  const LocalAudioTokenizer audio_{renderer_params()};
};

TEST_F(LocalAudioTokenizerTest, DebugText) {
  std::string text;
  audio_.fmt(text);
  EXPECT_TRUE(
      text.starts_with("LocalAudioTokenizer { params: EncoderParams { sample_rate: 16000, "))
      << text;
  EXPECT_TRUE(text.ends_with("audio_rms_norm_floor: 0.01 } }")) << text;
}

// A path and a data URI of the same file give the same [ceil(N / 800), 80] Uint8 tensor and
// the id of "audio".
TEST_F(LocalAudioTokenizerTest, PathAndDataUriGiveTheSameDmel) {
  const std::string path = testing::fixture_dir() + "/wav_s16_mono.wav";
  // The path is given with sample_rate 1 and the data URI below with 16000, yet the two dmels are
  // equal, so beyond the zero check the pointer's rate does not change the result.
  auto from_path = audio_.tokenize(tokenizer_, AudioPointer{.location = path, .sample_rate = 1});
  ASSERT_TRUE(from_path.has_value()) << from_path.error().to_string();
  EXPECT_EQ(from_path->target_audio_token, tokenizer_.special("audio"));
  EXPECT_EQ(from_path->dmel->dim(), 2u);
  EXPECT_EQ(from_path->dmel->size(0), 4u);  // ceil(3001 / 800)
  EXPECT_EQ(from_path->dmel->size(1), 80u);
  // The dmel is reached through LibtorchTensor to inspect the underlying torch tensor: one Uint8
  // byte per value, stored contiguously.
  const auto* tensor = dynamic_cast<const LibtorchTensor*>(from_path->dmel.get());
  ASSERT_NE(tensor, nullptr);
  const torch_stable::Tensor handle = tensor->clone_handle();
  EXPECT_EQ(compat::kind(handle), compat::Kind::kUint8);
  EXPECT_TRUE(compat::or_stop(handle.is_contiguous()));

  // The same file bytes, base64-encoded into a data: URI, must decode to an equal dmel.
  const std::string uri =
      "data:audio/wav;base64," + base64::encode(testing::read_fixture("wav_s16_mono.wav"));
  auto from_uri = audio_.tokenize(tokenizer_, AudioPointer{.location = uri, .sample_rate = 16000});
  ASSERT_TRUE(from_uri.has_value()) << from_uri.error().to_string();
  EXPECT_TRUE(from_uri->dmel->equals(*from_path->dmel));
}

TEST_F(LocalAudioTokenizerTest, location__error) {
  const std::string dir = testing::fixture_dir();
  const std::string wav = dir + "/wav_s16_mono.wav";
  struct Case {
    std::string location;
    std::uint32_t sample_rate;
    std::string error;
  };
  // A zero sample_rate is refused even for the bare "data:", and a data URI's payload is never
  // echoed while a path is; locations with "://" anywhere that are not data URIs are refused; a
  // data: location lacking ";base64," is read as a file path; the rest are file-reading and
  // decoding failures. Every row carries kind kEncodingError.
  const Case cases[] = {
      {"data:audio/wav;base64," + base64::encode(testing::read_fixture("wav_s16_mono.wav")), 0,
       "AudioPointer at data:<payload omitted> has sample_rate 0; the pointer metadata is "
       "malformed"},
      {"data:", 0,
       "AudioPointer at data:<payload omitted> has sample_rate 0; the pointer metadata is "
       "malformed"},
      {wav, 0,
       "AudioPointer at " + wav + " has sample_rate 0; the pointer metadata is malformed"},
      {"s3://bucket/a.wav", 16000,
       "LocalAudioTokenizer only supports local file paths and base64 data: URIs, got "
       "s3://bucket/a.wav"},
      {"/tmp/clips/a://b.wav", 16000,
       "LocalAudioTokenizer only supports local file paths and base64 data: URIs, got "
       "/tmp/clips/a://b.wav"},
      {"data:audio/wav;base64,UklGRg", 16000,
       "invalid base64 payload in audio data: URI: " +
           base64::decode("UklGRg").error().to_string()},
      {"data:audio/wav,AAAA", 16000,
       "failed to read data:audio/wav,AAAA: No such file or directory (os error 2)"},
      {"data:;base64", 16000,
       "failed to read data:;base64: No such file or directory (os error 2)"},
      {dir, 16000, "failed to read " + dir + ": Is a directory (os error 21)"},
      {"/dev/zero", 16000, "failed to read /dev/zero: not a regular file"},
      {dir + "/wav_s24.wav", 16000, "Unsupported audio sample format"},
      {dir + "/wav_truncated.wav", 16000,
       "Frame count mismatch: expected 2000 frames from metadata, but decoded 1900 frames. "
       "Likely packet drops."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto result = audio_.tokenize(
        tokenizer_, AudioPointer{.location = c.location, .sample_rate = c.sample_rate});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), TokenizerError::Kind::kEncodingError);
    EXPECT_EQ(result.error().payload(), c.error);
  }
}

// Without the special token "audio" that error comes first, whatever the pointer holds.
TEST_F(LocalAudioTokenizerTest, MissingAudioTokenWinsOverABadLocation) {
  // This tokenizer lacks "audio", while the pointer fails two other checks at once, a foreign
  // scheme and sample_rate 0.
  const testing::FakeTokenizer without_audio({"im_start", "im_end"});
  auto result = audio_.tokenize(without_audio,
                                AudioPointer{.location = "s3://bucket/a.wav", .sample_rate = 0});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), TokenizerError::special_token_not_found("audio"));
}

}  // namespace
}  // namespace ossel
