// Field tables of the media pointers and their format enumerations. The readers carry any
// field values: positive sizes and "both overrides or neither" are rules of construction.
#pragma once

#include "ossel/media/media_pointer.h"
#include "ossel/serial/detail/codec.h"

namespace ossel::serial::detail {

// The enum's traits hold a reference to kImageFormatNames, so EnumCodec<ImageFormat> works from
// that shared name table rather than from a copy of it.
template <>
struct EnumTraits<ImageFormat> {
  static constexpr std::string_view kName = "ImageFormat";
  static constexpr auto& kVariants = kImageFormatNames;
};

// AudioFormat is set up the same way as ImageFormat, with its own name table, kAudioFormatNames.
template <>
struct EnumTraits<AudioFormat> {
  static constexpr std::string_view kName = "AudioFormat";
  static constexpr auto& kVariants = kAudioFormatNames;
};

template <>
struct RecordTraits<ImagePointer> {
  static constexpr std::string_view kName = "ImagePointer";
  // Each override goes through OptionCodec, so either one may be absent on its own, apart from the
  // other.
  static constexpr auto kFields = std::tuple{
      field<TextCodec>("location", &ImagePointer::location),
      field<EnumCodec<ImageFormat>>("format", &ImagePointer::format),
      field<U32Codec>("width", &ImagePointer::width),
      field<U32Codec>("height", &ImagePointer::height),
      field<OptionCodec<U32Codec>>("override_width", &ImagePointer::override_width),
      field<OptionCodec<U32Codec>>("override_height", &ImagePointer::override_height),
  };
};

// AudioPointer shares ImagePointer's location and format fields but has no optional fields: all
// four of its fields go through plain codecs.
template <>
struct RecordTraits<AudioPointer> {
  static constexpr std::string_view kName = "AudioPointer";
  static constexpr auto kFields = std::tuple{
      field<TextCodec>("location", &AudioPointer::location),
      field<EnumCodec<AudioFormat>>("format", &AudioPointer::format),
      field<U32Codec>("num_frames", &AudioPointer::num_frames),
      field<U32Codec>("sample_rate", &AudioPointer::sample_rate),
  };
};

}  // namespace ossel::serial::detail
