// Class traits of the span and media classes of ossel_renderers.chat (the token-span variants,
// TokenSpan, TrainingExample, AudioPointer), and the conversions of span values that the model
// API uses.
//
// A span value crosses the boundary by copy, except for the two shared payloads: the id list of
// a text span and the tensor of a dmel span are shared by reference count, so wrapping,
// unwrapping, copying and comparing spans never copies ids or tensor data.
#pragma once

#include <string_view>

#include "ossel/chat/span.h"
#include "ossel/media/media_pointer.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"
#include "ossel/python/core/stub_records.h"

namespace ossel::python {

// ------------------------------------------------------------------------------ shared payloads

// A text span's ids: the list rule with the unsigned 32-bit rule per element (bytes and ranges
// are sequences of ints too); read back as a new list of ints.
template <>
struct Converter<SharedTokenList> {
  static constexpr std::string_view kPythonName = "Sequence";
  static PyResult<SharedTokenList> from(PyObject* object);
  static PyRef to(const SharedTokenList& ids);
};

// A dmel span's tensor. From Python: a torch tensor or a NumPy array of an integer dtype, whose
// data is copied into a new shared tensor; to Python: a new torch tensor holding a copy. Python
// never holds the shared tensor itself.
template <>
struct Converter<SharedTensor> {
  static constexpr std::string_view kPythonName = "Tensor";
  static PyResult<SharedTensor> from(PyObject* object);
  static PyRef to(const SharedTensor& tensor);
};

// ------------------------------------------------------------------------------ the classes

struct EncodedTextTokenSpanClass {
  using Value = EncodedTextTokenSpan;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.EncodedTextTokenSpan";
  static constexpr std::string_view kName = "EncodedTextTokenSpan";
  using Fields = FieldList<Field<"tokens", &EncodedTextTokenSpan::tokens>>;
  static ClassDef def;
};

struct PaddingTokenSpanClass {
  using Value = PaddingTokenSpan;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.PaddingTokenSpan";
  static constexpr std::string_view kName = "PaddingTokenSpan";
  using Fields = FieldList<Field<"num_tokens", &PaddingTokenSpan::num_tokens>>;
  static ClassDef def;
};

// The seven fields of an image span; the two virtual sizes are optional in the constructor.
struct ImageAssetPointerTokenSpanClass {
  using Value = ImageAssetPointerTokenSpan;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.ImageAssetPointerTokenSpan";
  static constexpr std::string_view kName = "ImageAssetPointerTokenSpan";
  using Fields = FieldList<Field<"location", &ImageAssetPointerTokenSpan::location>,
                           Field<"format", &ImageAssetPointerTokenSpan::format>,
                           Field<"width", &ImageAssetPointerTokenSpan::width>,
                           Field<"height", &ImageAssetPointerTokenSpan::height>,
                           Field<"num_tokens", &ImageAssetPointerTokenSpan::num_tokens>,
                           Field<"virtual_width", &ImageAssetPointerTokenSpan::virtual_width>,
                           Field<"virtual_height", &ImageAssetPointerTokenSpan::virtual_height>>;
  static constexpr std::size_t kRequired = 5;
  static ClassDef def;
};

// The audio span: its tensor is shared by every copy of the span value and crosses the Python
// boundary only as a copy of its data.
struct DmelTokenSpanClass {
  using Value = DmelTokenSpan;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.DmelTokenSpan";
  static constexpr std::string_view kName = "DmelTokenSpan";
  using Fields = FieldList<Field<"dmel", &DmelTokenSpan::dmel>,
                           Field<"target_audio_token", &DmelTokenSpan::target_audio_token>>;
  static ClassDef def;
};

struct AudioPointerClass {
  using Value = AudioPointer;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.AudioPointer";
  static constexpr std::string_view kName = "AudioPointer";
  using Fields = FieldList<Field<"location", &AudioPointer::location>,
                           Field<"format", &AudioPointer::format>,
                           Field<"num_frames", &AudioPointer::num_frames>,
                           Field<"sample_rate", &AudioPointer::sample_rate>>;
  static ClassDef def;
};

// TokenSpan: one span of any kind. `span` is read-only and no key is restorable (a union).
struct TokenSpanClass {
  using Value = TokenSpan;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.TokenSpan";
  static constexpr std::string_view kName = "TokenSpan";
  using Fields = FieldList<Field<"span", &TokenSpan::span, Access::kReadOnly>>;
  using StateFields = FieldList<>;
  static ClassDef def;
};

struct TrainingExampleClass {
  using Value = TrainingExample;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.TrainingExample";
  static constexpr std::string_view kName = "TrainingExample";
  using Fields =
      FieldList<Field<"input_token_spans", &TrainingExample::input_token_spans>,
                Field<"per_token_loss_weight_unshifted",
                      &TrainingExample::per_token_loss_weight_unshifted>>;
  static ClassDef def;
};

template <>
struct ClassOf<EncodedTextTokenSpan> {
  using type = EncodedTextTokenSpanClass;
};
template <>
struct ClassOf<PaddingTokenSpan> {
  using type = PaddingTokenSpanClass;
};
template <>
struct ClassOf<ImageAssetPointerTokenSpan> {
  using type = ImageAssetPointerTokenSpanClass;
};
template <>
struct ClassOf<DmelTokenSpan> {
  using type = DmelTokenSpanClass;
};
template <>
struct ClassOf<AudioPointer> {
  using type = AudioPointerClass;
};
template <>
struct ClassOf<TokenSpan> {
  using type = TokenSpanClass;
};
template <>
struct ClassOf<TrainingExample> {
  using type = TrainingExampleClass;
};

// Token lists annotate as lists of int, tensors as torch.Tensor.
template <>
struct StubType<SharedTokenList> {
  static StubAnnotation get(StubForm form) { return stub_list(stub_builtin("int"), form); }
};
template <>
struct StubType<SharedTensor> {
  static StubAnnotation get(StubForm) {
    StubAnnotation result = stub_text("torch.Tensor", {"torch"});
    result.defining_module = "torch";
    return result;
  }
};

// ------------------------------------------------------------------------- span conversions

// The span union as Python sees it: from an instance of one of the four variant classes, tried
// in variant order, its record copied (ids and tensor shared); anything else, a TokenSpan
// included, is TypeError "Expected Span variant, got {type.__name__}". To Python: a new object
// of the variant's class.
template <>
struct Converter<Span> {
  static constexpr std::string_view kPythonName = "Span";
  // `TokenSpan.span`: stubbed as the span union (with the keep marker), without a record.
  static constexpr bool kStubRecorded = false;
  static constexpr bool kStubTakesKeep = true;
  static StubAnnotation stub_annotation(StubForm) { return stub_span_union(); }
  static PyResult<Span> from(PyObject* object);
  static PyRef to(const Span& span);
  static PyRef to(Span&& span);
};

// The span of a variant object, or nullopt when `object` is none of the four classes (nothing
// is raised then). A variant object under an exclusive borrow raises RuntimeError "Already
// mutably borrowed".
PyResult<std::optional<Span>> span_of_variant(PyObject* object);

// New Python objects that take the values over (no copy of ids, tensors or weights).
PyRef token_span_to_py(Span&& span);
PyRef training_example_to_py(TrainingExample&& example);

}  // namespace ossel::python
