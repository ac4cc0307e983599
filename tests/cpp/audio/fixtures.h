// Access to the generated audio fixtures (whole files and the raw float samples expected of
// them), and encoder parameters for table rows.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "embedded_python.h"
#include "ossel/media/audio_features.h"

namespace ossel::testing {

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_dir() + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<float> read_samples(const std::string& name) {
  const std::string bytes = read_fixture(name);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The default parameters with `change` applied.
template <class Change>
EncoderParams params_with(Change change) {
  EncoderParams params;
  change(params);
  return params;
}

}  // namespace ossel::testing

// Skips the test when the fixtures could not be made (soundfile or ffmpeg missing).
#define OSSEL_REQUIRE_AUDIO_FIXTURES()                                        \
  do {                                                                        \
    std::string ossel_fixture_reason;                                         \
    if (::ossel::testing::fixture_dir(&ossel_fixture_reason).empty()) {       \
      GTEST_SKIP() << "audio fixtures unavailable: " << ossel_fixture_reason; \
    }                                                                         \
  } while (false)
