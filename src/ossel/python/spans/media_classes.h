// Class traits of the media format enumerations of ossel_renderers.chat: ImageFormat (the file
// format of an image pointer or image span) and AudioFormat (that of an audio pointer).
#pragma once

#include "ossel/media/media_pointer.h"
#include "ossel/python/core/enum_class.h"

namespace ossel::python {

using ImageFormatClass = EnumTraits<ImageFormat, "ossel_renderers.chat.ImageFormat",
                                    kImageFormatNames, VariantsAs::kList>;
template <>
struct EnumClassOf<ImageFormat> {
  using type = ImageFormatClass;
};

using AudioFormatClass = EnumTraits<AudioFormat, "ossel_renderers.chat.AudioFormat",
                                    kAudioFormatNames, VariantsAs::kList>;
template <>
struct EnumClassOf<AudioFormat> {
  using type = AudioFormatClass;
};

}  // namespace ossel::python
