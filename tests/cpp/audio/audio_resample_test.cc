// Resampling through librosa: when Python is called and when not, the values it gives back,
// and the texts of its failures, from threads with and without the interpreter lock.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "ossel/media/audio_resample.h"

namespace ossel {
namespace {

using testing::read_fixture;
using testing::read_samples;
using testing::run_python;

// Replaces the module librosa for one scope with what `setup` puts in sys.modules.
class LibrosaReplaced {
 public:
  explicit LibrosaReplaced(const std::string& setup) {
    EXPECT_EQ(run_python("import sys\n_saved_librosa = sys.modules.get('librosa')\n" + setup), "");
  }
  ~LibrosaReplaced() {
    EXPECT_EQ(run_python("import sys\n"
                         "if _saved_librosa is None:\n"
                         "    sys.modules.pop('librosa', None)\n"
                         "else:\n"
                         "    sys.modules['librosa'] = _saved_librosa\n"),
              "");
  }
};

TEST(ResampleAudio, NoBytesGiveNoSamples) {
  auto samples = resample_audio("", 16000);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_TRUE(samples->empty());
}

// At the target rate the decoded samples come back as they are, without Python: it works with
// librosa unimportable.
TEST(ResampleAudio, TargetRateSkipsPython) {
  OSSEL_REQUIRE_AUDIO_FIXTURES();
  LibrosaReplaced blocked("sys.modules['librosa'] = None\n");
  auto samples = resample_audio(read_fixture("wav_s16.wav"), 16000);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  EXPECT_EQ(*samples, read_samples("wav_s16.expected.f32"));
}

// 44.1 kHz is resampled to exactly what librosa gives for the decoded samples, whether or not
// the calling thread holds the interpreter lock.
TEST(ResampleAudio, OtherRateGoesThroughLibrosa) {
  OSSEL_REQUIRE_AUDIO_FIXTURES();
  const std::string file = read_fixture("wav_44k.wav");
  const std::vector<float> expected = read_samples("wav_44k.resampled.f32");
  ASSERT_EQ(expected.size(), 1600u);
  auto without_lock = resample_audio(file, 16000);
  ASSERT_TRUE(without_lock.has_value()) << without_lock.error();
  EXPECT_EQ(*without_lock, expected);
  {
    testing::PythonLock lock;
    auto with_lock = resample_audio(file, 16000);
    ASSERT_TRUE(with_lock.has_value()) << with_lock.error();
    EXPECT_EQ(*with_lock, expected);
  }
  std::vector<float> from_thread;
  std::thread([&] { from_thread = resample_audio(file, 16000).value_or(std::vector<float>{}); })
      .join();
  EXPECT_EQ(from_thread, expected);
}

TEST(ResampleAudio, setup__error) {
  OSSEL_REQUIRE_AUDIO_FIXTURES();
  struct Case {
    std::string setup;
    std::string error;
  };
  const Case cases[] = {
      {"sys.modules['librosa'] = None\n",
       "librosa.resample failed for input.wav: ModuleNotFoundError: import of librosa halted; "
       "None in sys.modules"},
      {"import types\n"
       "m = types.ModuleType('librosa')\n"
       "def resample(y, *, orig_sr, target_sr):\n"
       "    raise ValueError(f'{y.dtype} {y.shape} {orig_sr} {target_sr}')\n"
       "m.resample = resample\n"
       "sys.modules['librosa'] = m\n",
       "librosa.resample failed for input.wav: ValueError: float64 (4410,) 44100 16000"},
      {"import types\n"
       "class Unprintable(Exception):\n"
       "    def __str__(self):\n"
       "        raise RuntimeError('no text')\n"
       "m = types.ModuleType('librosa')\n"
       "def resample(y, *, orig_sr, target_sr):\n"
       "    raise Unprintable()\n"
       "m.resample = resample\n"
       "sys.modules['librosa'] = m\n",
       "librosa.resample failed for input.wav: Unprintable: <exception str() failed>"},
      {"import types\n"
       "m = types.ModuleType('librosa')\n"
       "m.resample = lambda y, **kw: 'not an array'\n"
       "sys.modules['librosa'] = m\n",
       "librosa.resample failed for input.wav: AttributeError: 'str' object has no attribute "
       "'flatten'"},
  };
  const std::string file = read_fixture("wav_44k.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    LibrosaReplaced replaced(c.setup);
    auto samples = resample_audio(file, 16000);
    ASSERT_FALSE(samples.has_value());
    EXPECT_EQ(samples.error(), c.error);
  }
  LibrosaReplaced blocked("sys.modules['librosa'] = None\n");
  auto named = resample_audio(file, 16000, "clip.wav");
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(named.error().starts_with("librosa.resample failed for clip.wav: ")) << named.error();
}

TEST(ResampleAudio, DecodeErrorsPassThrough) {
  auto samples = resample_audio("not audio", 16000);
  ASSERT_FALSE(samples.has_value());
  EXPECT_TRUE(samples.error().starts_with("Probe error: ")) << samples.error();
}

}  // namespace
}  // namespace ossel
