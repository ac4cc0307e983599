// ImagePointer: the data-class family over the image pointer value, and its entry in the
// content union (variant 2). Its objects are made by its own creation routine, not shared with
// ImageAssetPointerTokenSpan although the layouts are alike.
#include "ossel/python/spans/image_pointer.h"

#include "ossel/python/chat/content_conversion.h"
#include "ossel/python/core/data_class_persist.h"

namespace ossel::python {
namespace {

const BlockRegistration kRegisterImagePointer(ImagePointerClass::def,
                                              DataClassBlock<ImagePointerClass>::kBlock);
const ContentClassRegistration kImagePointerContent(ContentClassOf<ImagePointer>::kIndex,
                                                    ContentClassOf<ImagePointer>::entry());

}  // namespace

constinit ClassDef ImagePointerClass::def = class_def<ImagePointerClass>(
    "ossel_renderers.chat.ImagePointer",
    "ImagePointer(location, format, width, height, override_width=None, override_height=None)"
    "\n--\n\n"
    "Message content: an image by location (a path or a data: URI), format and size; the\n"
    "override size, when given, is the size the image tokenizer sees.",
    /*subclassable=*/false, &DataClass<ImagePointerClass>::kGenerated);

}  // namespace ossel::python
