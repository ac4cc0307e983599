// Class traits of ImagePointer, the content item that references an image by location,
// format and size. It lives with the media classes because its format is an ImageFormat.
#pragma once

#include <cstddef>
#include <string_view>

#include "ossel/media/media_pointer.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"
#include "ossel/python/spans/media_classes.h"

namespace ossel::python {

// `ImagePointer(location, format, width, height, override_width=None, override_height=None)`:
// kinds and ranges only; the size rules are the renderers' (a zero size or a lone override is
// refused when the image is encoded, not here).
struct ImagePointerClass {
  using Value = ImagePointer;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.ImagePointer";
  static constexpr std::string_view kName = "ImagePointer";
  using Fields = FieldList<Field<"location", &ImagePointer::location>,
                           Field<"format", &ImagePointer::format>,
                           Field<"width", &ImagePointer::width>,
                           Field<"height", &ImagePointer::height>,
                           Field<"override_width", &ImagePointer::override_width>,
                           Field<"override_height", &ImagePointer::override_height>>;
  static constexpr std::size_t kRequired = 4;
  static ClassDef def;
};
template <>
struct ClassOf<ImagePointer> {
  using type = ImagePointerClass;
};

}  // namespace ossel::python
