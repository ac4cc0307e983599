// The media classes: the ImageFormat and AudioFormat enumerations, AudioPointer (the audio
// content item) and ImageAssetPointerTokenSpan (the image placeholder span). The two data
// classes are plain field tables on the data-class family; the image span's virtual sizes are
// optional in its constructor, and None clears them in `copy` and assignment.
#include "ossel/python/chat/content_conversion.h"
#include "ossel/python/core/data_class_persist.h"
#include "ossel/python/spans/media_classes.h"
#include "ossel/python/spans/span_classes.h"

namespace ossel::python {
namespace {

const BlockRegistration kRegisterImageFormat(ImageFormatClass::def,
                                             EnumClass<ImageFormatClass>::kMethodBlock);
const BlockRegistration kRegisterAudioFormat(AudioFormatClass::def,
                                             EnumClass<AudioFormatClass>::kMethodBlock);

const BlockRegistration kRegisterAudioPointer(AudioPointerClass::def,
                                              DataClassBlock<AudioPointerClass>::kBlock);
const ContentClassRegistration kAudioPointerContent(ContentClassOf<AudioPointer>::kIndex,
                                                    ContentClassOf<AudioPointer>::entry());
const BlockRegistration kRegisterImageSpan(
    ImageAssetPointerTokenSpanClass::def, DataClassBlock<ImageAssetPointerTokenSpanClass>::kBlock);

}  // namespace

template <>
constinit ClassDef ImageFormatClass::def = enum_class_def<ImageFormatClass>();
template <>
constinit ClassDef AudioFormatClass::def = enum_class_def<AudioFormatClass>();

constinit ClassDef AudioPointerClass::def = class_def<AudioPointerClass>(
    "ossel_renderers.chat.AudioPointer",
    "AudioPointer(location, format, num_frames, sample_rate)\n--\n\n"
    "Message content: audio by location (a path or a data: URI), format, frame count and\n"
    "sample rate.",
    /*subclassable=*/false, &DataClass<AudioPointerClass>::kGenerated);

constinit ClassDef ImageAssetPointerTokenSpanClass::def =
    class_def<ImageAssetPointerTokenSpanClass>(
        "ossel_renderers.chat.ImageAssetPointerTokenSpan",
        "ImageAssetPointerTokenSpan(location, format, width, height, num_tokens, "
        "virtual_width=None, virtual_height=None)\n--\n\n"
        "A span of image placeholder tokens: the image's location, format and size and the\n"
        "`num_tokens` it takes in the sequence (the trainer fills them with image features).",
        /*subclassable=*/false, &DataClass<ImageAssetPointerTokenSpanClass>::kGenerated);

}  // namespace ossel::python
