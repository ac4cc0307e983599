// Names of the media format enumerations.
#include "ossel/media/media_pointer.h"

namespace ossel {

std::string_view image_format_name(ImageFormat format) {
  // Enumerator values index the name arrays directly. A value outside the enumeration, such as 7
  // cast to the enum, gives "?" instead of reading past the array.
  const auto index = static_cast<std::size_t>(format);
  return index < kImageFormatNames.size() ? kImageFormatNames[index] : "?";
}

std::string_view audio_format_name(AudioFormat format) {
  const auto index = static_cast<std::size_t>(format);
  return index < kAudioFormatNames.size() ? kAudioFormatNames[index] : "?";
}

}  // namespace ossel
