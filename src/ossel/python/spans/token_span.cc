// TokenSpan, the one form in which spans cross the model API, and the span union conversions.
#include <fmt/format.h>

#include <variant>

#include "ossel/python/core/data_class_persist.h"
#include "ossel/python/spans/span_classes.h"

namespace ossel::python {
namespace {

// The record of a variant object as a span, under a shared borrow of the object; nullopt when
// `object` is not of class C.
template <class C>
PyResult<std::optional<Span>> try_variant(PyObject* object) {
  // The type test comes before any cast, so object_of<C> is reached only for instances of C's type
  // object; any other object yields an empty optional, which tells the caller to try the next
  // class.
  if (!PyObject_TypeCheck(object, type_object(C::def))) return std::optional<Span>();
  Object<C>* source = object_of<C>(object);
  SharedBorrow<C> borrow(source);
  // A failed shared borrow counts as an error, not a mismatch. The object is of class C, but its
  // value is held by a mutable borrow, so span_of_variant stops here and tries no other class.
  if (!borrow) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return raised();
  }
  // The span is built while the shared borrow is held; the borrow is released when the function
  // returns.
  return std::optional<Span>(Span(source->value));
}

// "{prefix}{type(object).__name__}" as TypeError; a failing name lookup is raised instead.
void raise_with_type_name(PyObject* object, std::string_view prefix) {
  // If the __name__ lookup, str() or UTF-8 step fails, that Python error stays set and no
  // TypeError is raised over it.
  PyRef name = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name) return;
  PyRef text = PyRef::steal(PyObject_Str(name.get()));
  if (!text) return;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) return;
  // The name goes through bounded_utf8 with a 100-byte limit before it is put into the message.
  constexpr std::size_t kMaxNameBytes = 100;
  std::string_view shown =
      bounded_utf8(std::string_view(data, static_cast<std::size_t>(size)), kMaxNameBytes);
  raise_message(PyExc_TypeError, fmt::format("{}{}", prefix, shown));
}

// A new object of class C for one span alternative, with the value moved in.
template <class C>
PyRef variant_object(typename C::Value&& value) {
  return create_object<C>(type_object(C::def), std::move(value));
}

}  // namespace

// There are three outcomes: a raised error, an empty optional (no variant class matched), or the
// span. For a PaddingTokenSpan object, the first three attempts return empty optionals and the
// fourth returns its span.
PyResult<std::optional<Span>> span_of_variant(PyObject* object) {
  // Variant order; the classes are final, so at most one test matches.
  for (auto attempt : {&try_variant<EncodedTextTokenSpanClass>,
                       &try_variant<ImageAssetPointerTokenSpanClass>,
                       &try_variant<DmelTokenSpanClass>, &try_variant<PaddingTokenSpanClass>}) {
    PyResult<std::optional<Span>> span = attempt(object);
    // Returns on the first error or the first match. An empty optional moves on to the next class.
    if (!span || span->has_value()) return span;
  }
  return std::optional<Span>();
}

PyResult<Span> Converter<Span>::from(PyObject* object) {
  PyResult<std::optional<Span>> span = span_of_variant(object);
  if (!span) return raised();
  if (!span->has_value()) {
    // For the int 5, this raises TypeError "Expected Span variant, got int".
    raise_with_type_name(object, "Expected Span variant, got ");
    return raised();
  }
  return std::move(**span);
}

PyRef Converter<Span>::to(Span&& span) {
  return std::visit(
      [](auto&& value) -> PyRef {
        using V = std::decay_t<decltype(value)>;
        // ClassOf maps the alternative's C++ type to its class, so each alternative becomes an
        // object of its own variant class.
        return variant_object<typename ClassOf<V>::type>(std::move(value));
      },
      std::move(span.as_variant()));
}

// Copies the span and hands the copy to the rvalue overload.
PyRef Converter<Span>::to(const Span& span) { return to(Span(span)); }

PyRef token_span_to_py(Span&& span) {
  return create_object<TokenSpanClass>(type_object(TokenSpanClass::def),
                                       TokenSpan{std::move(span)});
}

namespace {

using Family = DataClass<TokenSpanClass>;
using Persist = DataClassPersist<TokenSpanClass>;
using Self = Object<TokenSpanClass>;

constexpr std::string_view kSpanParams[] = {"span"};
// Because required is 0, TokenSpan() with no argument is accepted and construct sees !args.has(0).
constexpr ArgSpec kNewSpec{
    .class_name = "TokenSpan", .function = "__new__", .positional = kSpanParams, .required = 0};

// `TokenSpan(span=...)`: omitted or Ellipsis is the padding span of zero tokens.
PyRef construct(PyTypeObject* type, const Args& args) {
  if (!args.has(0) || args[0] == Py_Ellipsis) return create_object<TokenSpanClass>(type, TokenSpan{});
  PyResult<Span> span = arg<Span>(args, 0);
  // The conversion error from arg<Span> is already set; the empty PyRef signals it.
  if (!span) return {};
  return create_object<TokenSpanClass>(type, TokenSpan{std::move(*span)});
}

// method_noargs takes a shared borrow of self before this runs, so self.value.span is read under
// the borrow.
PyRef copy(Self& self) { return token_span_to_py(Span(self.value.span)); }

// With an empty tuple, __new__ is called with no arguments during unpickling, which construct
// accepts.
PyRef getnewargs(Self& /*self*/) { return PyRef::steal(PyTuple_New(0)); }

constexpr std::string_view kFromPyParams[] = {"v"};
constexpr ArgSpec kFromPySpec{
    .class_name = "TokenSpan", .function = "from_py", .positional = kFromPyParams, .required = 1};

// A new TokenSpan from a TokenSpan (its span copied) or from a variant object.
PyRef from_py_body(const Args& args) {
  PyObject* v = args[0];
  if (PyObject_TypeCheck(v, type_object(TokenSpanClass::def))) {
    Self* source = object_of<TokenSpanClass>(v);
    SharedBorrow<TokenSpanClass> borrow(source);
    // If the borrow fails, the TokenSpan falls through to span_of_variant. No variant class
    // matches, so the result is TypeError "expected TokenSpan or variant struct, got TokenSpan".
    if (borrow) return token_span_to_py(Span(source->value.span));
  }
  PyResult<std::optional<Span>> span = span_of_variant(v);
  if (!span) return {};
  if (!span->has_value()) {
    raise_with_type_name(v, "expected TokenSpan or variant struct, got ");
    return {};
  }
  return token_span_to_py(std::move(**span));
}

// Each docstring starts with "name(...)\n--\n\n", which Python reads as the method's text
// signature.
const PyMethodDef kCoreMethods[] = {
    {"copy", as_method(&method_noargs<TokenSpanClass, Borrow::kShared, &copy>), METH_NOARGS,
     "copy($self)\n--\n\nA copy of this span."},
    {"from_py", as_method(&static_fastcall<kFromPySpec, &from_py_body>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_py(v)\n--\n\n"
     "A new TokenSpan from a TokenSpan (copied) or a span of one of the four span\n"
     "classes."},
};
// tp_new runs construct through kNewSpec.
const PyType_Slot kCoreSlots[] = {
    {Py_tp_new, as_slot(&constructor<kNewSpec, &construct>)},
    Family::repr_slot(),
};
const MethodBlock kCoreBlock{.methods = kCoreMethods, .slots = kCoreSlots};
const BlockRegistration kRegisterCore(TokenSpanClass::def, kCoreBlock);

const PyMethodDef kFamilyMethods[] = {
    Persist::reduce_method(),
    Persist::unpickle_method(),
    Family::default_method(),
    Persist::getstate_method(),
    Persist::setstate_method(),
    {"__getnewargs__", as_method(&method_noargs<TokenSpanClass, Borrow::kShared, &getnewargs>),
     METH_NOARGS, "__getnewargs__($self)\n--\n\n"},
};
const MethodBlock kFamilyBlock{.methods = kFamilyMethods};
const BlockRegistration kRegisterFamily(TokenSpanClass::def, kFamilyBlock);

// ------------------------------------------------------------------------ type-stub records

StubAnnotation span_parameter() {
  // The stub annotation of the span parameter, taken from the Span converter's input form.
  return stub_keep_or_replace(Converter<Span>::stub_annotation(StubForm::kInput));
}
// The stub of __new__ mirrors construct: one positional-or-keyword "span" with an Ellipsis
// default. kCoreMethods[0] is the copy entry.
StubMethodBlock core_stubs() {
  return {.identity = &stub_identity_of<TokenSpanClass>,
          .methods = {{.name = "__new__",
                       .parameters = {{"span", StubParameterKind::kPositionalOrKeyword,
                                       &span_parameter, &stub_default_ellipsis, nullptr}},
                       .returns = &stub_class_of<TokenSpanClass>,
                       .kind = StubMethodKind::kConstructor},
                      stub_method(kCoreMethods[0], {}, &stub_class_of<TokenSpanClass>),
                      {.name = "__repr__", .returns = &stub_str}},
          .source_file = "token_span_public",
          .source_line = __LINE__,
          .unrecorded_methods = DataClassStubs<TokenSpanClass>::unrecorded_methods()};
}
const StubClassLink kStubClass(&DataClassStubs<TokenSpanClass>::class_record);
const StubBlockLink kCoreStubs(&core_stubs);

}  // namespace

// The class is not subclassable. The docstring's first line, up to "--", is the constructor's text
// signature.
constinit ClassDef TokenSpanClass::def = class_def<TokenSpanClass>(
    "ossel_renderers.chat.TokenSpan",
    "TokenSpan(span=...)\n--\n\n"
    "One span of a token sequence; `span` is an EncodedTextTokenSpan, an\n"
    "ImageAssetPointerTokenSpan, a PaddingTokenSpan or a DmelTokenSpan.",
    /*subclassable=*/false, &Family::kGenerated);

}  // namespace ossel::python
