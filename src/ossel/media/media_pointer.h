// Pointers to images and audio inside a conversation: where the medium lives, its format and
// its size. Renderers copy them into render pieces; the media tokenizers read their sizes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ossel {

// Image file formats; the values are the stable ids used by pickles and Python.
enum class ImageFormat : std::uint8_t { kPng = 0, kJpeg = 1, kWebp = 2 };
inline constexpr std::array<std::string_view, 3> kImageFormatNames = {"Png", "Jpeg", "Webp"};

// Audio formats; the values are the stable ids used by pickles and Python.
enum class AudioFormat : std::uint8_t { kWav = 0, kMp3 = 1, kFlac = 2, kDmel = 3, kMel = 4 };
inline constexpr std::array<std::string_view, 5> kAudioFormatNames = {"Wav", "Mp3", "Flac", "Dmel",
                                                                      "Mel"};

// The variant name ("Png", "Wav", ...). An out-of-range value gives "?".
std::string_view image_format_name(ImageFormat format);
std::string_view audio_format_name(AudioFormat format);

// An image by reference. Any combination of field values is a value: positive sizes and
// "both overrides or neither" are checked where the image is encoded, not here.
struct ImagePointer {
  std::string location;
  ImageFormat format = ImageFormat::kPng;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The size to tokenize the image at, when the caller wants another than the stored one.
  std::optional<std::uint32_t> override_width;
  std::optional<std::uint32_t> override_height;

  friend bool operator==(const ImagePointer&, const ImagePointer&) = default;
};

// An audio file or data URI by reference.
struct AudioPointer {
  std::string location;
  AudioFormat format = AudioFormat::kWav;
  std::uint32_t num_frames = 0;
  std::uint32_t sample_rate = 0;

  friend bool operator==(const AudioPointer&, const AudioPointer&) = default;
};

}  // namespace ossel
