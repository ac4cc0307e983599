// Class traits of the media format enumerations of ossel_renderers.chat: ImageFormat (the file
// format of an image pointer or image span) and AudioFormat (that of an audio pointer).
#pragma once

#include <span>
#include <string_view>

#include "ossel/media/media_pointer.h"
#include "ossel/python/core/enum_class.h"

namespace ossel::python {

struct ImageFormatClass {
  using Enum = ImageFormat;
  using Value = EnumId;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.ImageFormat";
  static constexpr std::string_view kName = "ImageFormat";
  static constexpr std::span<const std::string_view> kMembers = kImageFormatNames;
  static constexpr VariantsAs kVariantsAs = VariantsAs::kList;
  static ClassDef def;
};
template <>
struct EnumClassOf<ImageFormat> {
  using type = ImageFormatClass;
};

struct AudioFormatClass {
  using Enum = AudioFormat;
  using Value = EnumId;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.AudioFormat";
  static constexpr std::string_view kName = "AudioFormat";
  static constexpr std::span<const std::string_view> kMembers = kAudioFormatNames;
  static constexpr VariantsAs kVariantsAs = VariantsAs::kList;
  static ClassDef def;
};
template <>
struct EnumClassOf<AudioFormat> {
  using type = AudioFormatClass;
};

}  // namespace ossel::python
