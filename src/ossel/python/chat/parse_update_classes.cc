// StreamingContent and ParseUpdate: their union conversions, constructors (an omitted or
// Ellipsis union argument gives the default) and `from_py`.
#include "ossel/python/chat/parse_update_classes.h"

#include "ossel/python/core/data_class_persist.h"

namespace ossel::python {
namespace {

// The value of `object` when it is an instance of V's class, nothing otherwise.
template <class V>
PyResult<std::optional<V>> value_if_instance(PyObject* object) {
  // PyObject_TypeCheck is the only test, so an object of any other class gives an empty optional
  // with no Python error set. Callers read that as "try the next class" and move on.
  if (!PyObject_TypeCheck(object, type_object(ClassOf<V>::type::def))) {
    return std::optional<V>();
  }
  // A failed conversion is a real error with its exception already set. It is passed up as
  // raised(), which ends the caller's chain of probes instead of letting it try another class.
  PyResult<V> value = Converter<V>::from(object);
  if (!value) return raised();
  return std::optional<V>(std::move(*value));
}

// TypeError "{prefix}{name}": the type's __name__ in its str() form, or with `quoted` its repr.
PyRef raise_with_type_name(PyObject* object, const char* prefix, bool quoted) {
  PyRef name = type_name_attribute(object);
  // If the type's __name__ cannot be read, that exception stays set and no TypeError is raised
  // over it.
  if (!name) return {};
  // %S formats with str() and %R with repr(). For the int 5, the unquoted form ends "got int" and
  // the quoted form ends "got 'int'".
  PyErr_Format(PyExc_TypeError, quoted ? "%s%R" : "%s%S", prefix, name.get());
  // Always an empty PyRef, so a caller can return this call's result directly as its own failure.
  return {};
}

}  // namespace

// Text is probed first, then Thinking. A probe that misses falls through to the next one, but a
// probe that errors stops the search at once.
PyResult<StreamingContentPart> StreamingContentPartConversion::from(PyObject* object) {
  PyResult<std::optional<Text>> text = value_if_instance<Text>(object);
  if (!text) return raised();
  if (*text) return StreamingContentPart(std::move(**text));
  PyResult<std::optional<Thinking>> thinking = value_if_instance<Thinking>(object);
  if (!thinking) return raised();
  if (*thinking) return StreamingContentPart(std::move(**thinking));
  raise_with_type_name(object, "Expected Content variant, got ", false);
  return raised();
}

// Visits whichever alternative the part holds and converts it through that alternative's own
// class. A Thinking chunk therefore comes back as a Thinking object, not as a generic content
// object.
PyRef StreamingContentPartConversion::to(const StreamingContentPart& part) {
  return std::visit([](const auto& chunk) { return to_py(chunk); }, part.as_variant());
}

// The probe order is StreamingMessageHeader, then StreamingContent, then Message. The first class
// the object is an instance of decides the Update alternative.
PyResult<Update> UpdateConversion::from(PyObject* object) {
  PyResult<std::optional<StreamingMessageHeader>> header =
      value_if_instance<StreamingMessageHeader>(object);
  if (!header) return raised();
  if (*header) return Update(std::move(**header));
  PyResult<std::optional<StreamingContent>> chunk = value_if_instance<StreamingContent>(object);
  if (!chunk) return raised();
  if (*chunk) return Update(std::move(**chunk));
  PyResult<std::optional<Message>> message = value_if_instance<Message>(object);
  if (!message) return raised();
  if (*message) return Update(std::move(**message));
  raise_with_type_name(object, "Expected Update variant, got ", false);
  return raised();
}

PyRef UpdateConversion::to(const Update& update) {
  return std::visit([](const auto& payload) { return to_py(payload); }, update.as_variant());
}

namespace {

// ------------------------------------------------------------------------- StreamingContent

constexpr std::string_view kContentParams[] = {"content_index", "content"};
// Only content_index is required; content may be left out.
constexpr ArgSpec kContentNewSpec{.class_name = "StreamingContent",
                                  .function = "__new__",
                                  .positional = kContentParams,
                                  .required = 1};

PyRef construct_content(PyTypeObject* type, const Args& args) {
  StreamingContent value;
  PyResult<std::uint32_t> index = arg<std::uint32_t>(args, 0);
  if (!index) return {};
  value.content_index = *index;
  // Ellipsis counts the same as an omitted argument, which matches the stub's "..." default.
  // StreamingContent(3, ...) and StreamingContent(3) both keep the default-constructed content.
  if (args.has(1) && args[1] != Py_Ellipsis) {
    PyResult<StreamingContentPart> part = StreamingContentPartConversion::from(args[1]);
    if (!part) return {};
    value.content = std::move(*part);
  }
  // The value is fully converted before the object is created, so a failed conversion never leaves
  // a partly filled instance.
  return create_object<StreamingContentClass>(type, std::move(value));
}

constexpr std::string_view kFromPyParams[] = {"v"};
constexpr ArgSpec kContentFromPySpec{.class_name = "StreamingContent",
                                     .function = "from_py",
                                     .positional = kFromPyParams,
                                     .required = 1};

// StreamingContent is probed first, so an existing one is copied with its own index.
// StreamingContentPartConversion would reject it, because it accepts only Text or Thinking.
PyRef streaming_content_from_py(const Args& args) {
  PyObject* v = args[0];
  PyTypeObject* type = type_object(StreamingContentClass::def);
  PyResult<std::optional<StreamingContent>> same = value_if_instance<StreamingContent>(v);
  if (!same) return {};
  if (*same) return create_object<StreamingContentClass>(type, std::move(**same));
  PyResult<std::optional<Text>> text = value_if_instance<Text>(v);
  if (!text) return {};
  // A bare chunk carries no index, so it gets 0. from_py(Text(...)) equals StreamingContent(0,
  // that Text).
  if (*text) return create_object<StreamingContentClass>(type, StreamingContent{0, **text});
  PyResult<std::optional<Thinking>> thinking = value_if_instance<Thinking>(v);
  if (!thinking) return {};
  if (*thinking) {
    return create_object<StreamingContentClass>(type, StreamingContent{0, **thinking});
  }
  // This uses the quoted form, so from_py(5) raises TypeError "expected StreamingContent or
  // variant struct, got 'int'".
  return raise_with_type_name(v, "expected StreamingContent or variant struct, got ", true);
}

// The slot wraps construct_content with kContentNewSpec, so the parameter names and the single
// required argument come from that spec.
const PyType_Slot kContentNew[] = {
    {Py_tp_new, as_slot(&constructor<kContentNewSpec, &construct_content>)}};
// METH_STATIC makes from_py callable on the class itself, with no instance argument.
const PyMethodDef kContentMethods[] = {
    {"from_py", as_method(&static_fastcall<kContentFromPySpec, &streaming_content_from_py>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_py(v)\n--\n\nA StreamingContent from a StreamingContent (a copy), a Text or a Thinking\n"
     "(content index 0)."},
};
// This block supplies __new__ and from_py. The data-class members are registered separately at
// kRegisterContentFamily, from the block without a constructor, because Py_tp_new is already given
// here.
const MethodBlock kContentBlock{.methods = kContentMethods, .slots = kContentNew};

const BlockRegistration kRegisterContent(StreamingContentClass::def, kContentBlock);

StubAnnotation content_part() {
  return stub_keep_or_replace(StreamingContentPartConversion::stub_annotation(StubForm::kInput));
}
// __new__ is described by hand so that content shows the Text | Thinking union with an Ellipsis
// default. from_py is built from kContentMethods[0] with an Any parameter and a StreamingContent
// return.
StubMethodBlock content_constructor_stubs() {
  return {.identity = &stub_identity_of<StreamingContentClass>,
          .methods = {{.name = "__new__",
                       .parameters = {stub_parameter("content_index", &stub_int),
                                      {"content", StubParameterKind::kPositionalOrKeyword,
                                       &content_part, &stub_default_ellipsis, nullptr}},
                       .returns = &stub_class_of<StreamingContentClass>,
                       .kind = StubMethodKind::kConstructor}},
          .source_file = "chat_public",
          .source_line = __LINE__,
          .unrecorded_methods = {stub_method(kContentMethods[0],
                                             {stub_parameter("v", &stub_any)},
                                             &stub_class_of<StreamingContentClass>)}};
}
const StubBlockLink kContentConstructorStubs(&content_constructor_stubs);
const BlockRegistration kRegisterContentFamily(
    StreamingContentClass::def, DataClassBlock<StreamingContentClass>::kBlockWithoutConstructor);

// ------------------------------------------------------------------------------ ParseUpdate

constexpr std::string_view kUpdateParams[] = {"update"};
constexpr ArgSpec kUpdateNewSpec{
    .class_name = "ParseUpdate", .function = "__new__", .positional = kUpdateParams, .required = 0};

// update is optional. With no argument or with Ellipsis, ParseUpdate() keeps the
// default-constructed update.
PyRef construct_update(PyTypeObject* type, const Args& args) {
  ParseUpdate value;
  if (args.has(0) && args[0] != Py_Ellipsis) {
    PyResult<Update> update = UpdateConversion::from(args[0]);
    if (!update) return {};
    value.update = std::move(*update);
  }
  return create_object<ParseUpdateClass>(type, std::move(value));
}

constexpr ArgSpec kUpdateFromPySpec{.class_name = "ParseUpdate",
                                    .function = "from_py",
                                    .positional = kFromPyParams,
                                    .required = 1};

// ParseUpdate itself is probed before the three payload classes, because UpdateConversion does not
// accept a ParseUpdate. This way an existing one is copied instead of rejected.
PyRef parse_update_from_py(const Args& args) {
  PyObject* v = args[0];
  PyTypeObject* type = type_object(ParseUpdateClass::def);
  PyResult<std::optional<ParseUpdate>> same = value_if_instance<ParseUpdate>(v);
  if (!same) return {};
  if (*same) return create_object<ParseUpdateClass>(type, std::move(**same));
  PyResult<std::optional<StreamingMessageHeader>> header =
      value_if_instance<StreamingMessageHeader>(v);
  if (!header) return {};
  // The header and the chunk are copied into the Update, while the Message at the last probe is
  // moved.
  if (*header) return create_object<ParseUpdateClass>(type, ParseUpdate{Update(**header)});
  PyResult<std::optional<StreamingContent>> chunk = value_if_instance<StreamingContent>(v);
  if (!chunk) return {};
  if (*chunk) return create_object<ParseUpdateClass>(type, ParseUpdate{Update(**chunk)});
  PyResult<std::optional<Message>> message = value_if_instance<Message>(v);
  if (!message) return {};
  if (*message) {
    return create_object<ParseUpdateClass>(type, ParseUpdate{Update(std::move(**message))});
  }
  // For example, from_py("x") raises TypeError "expected ParseUpdate or variant struct, got
  // 'str'".
  return raise_with_type_name(v, "expected ParseUpdate or variant struct, got ", true);
}

const PyType_Slot kUpdateNew[] = {
    {Py_tp_new, as_slot(&constructor<kUpdateNewSpec, &construct_update>)}};
// from_py is static like StreamingContent's and is parsed through kUpdateFromPySpec, which shares
// the single parameter name v.
const PyMethodDef kUpdateMethods[] = {
    {"from_py", as_method(&static_fastcall<kUpdateFromPySpec, &parse_update_from_py>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_py(v)\n--\n\n"
     "A ParseUpdate from a ParseUpdate (a copy), a StreamingMessageHeader (a new\n"
     "message), a StreamingContent (a content chunk) or a Message (a completed message)."},
};
const MethodBlock kUpdateBlock{.methods = kUpdateMethods, .slots = kUpdateNew};

const BlockRegistration kRegisterUpdate(ParseUpdateClass::def, kUpdateBlock);

StubAnnotation update_union() {
  return stub_keep_or_replace(UpdateConversion::stub_annotation(StubForm::kInput));
}
// The update parameter is stubbed with the accepted update union and an Ellipsis default. from_py
// is stubbed from kUpdateMethods[0].
StubMethodBlock update_constructor_stubs() {
  return {.identity = &stub_identity_of<ParseUpdateClass>,
          .methods = {{.name = "__new__",
                       .parameters = {{"update", StubParameterKind::kPositionalOrKeyword,
                                       &update_union, &stub_default_ellipsis, nullptr}},
                       .returns = &stub_class_of<ParseUpdateClass>,
                       .kind = StubMethodKind::kConstructor}},
          .source_file = "chat_public",
          .source_line = __LINE__,
          .unrecorded_methods = {stub_method(kUpdateMethods[0], {stub_parameter("v", &stub_any)},
                                             &stub_class_of<ParseUpdateClass>)}};
}
const StubBlockLink kUpdateConstructorStubs(&update_constructor_stubs);
// The generated data-class members are added without a constructor, so kRegisterUpdate's Py_tp_new
// stays the only __new__.
const BlockRegistration kRegisterUpdateFamily(
    ParseUpdateClass::def, DataClassBlock<ParseUpdateClass>::kBlockWithoutConstructor);

}  // namespace

// Both classes are declared not subclassable, and their docstrings start with the signature line
// followed by "--".
constinit ClassDef StreamingContentClass::def = class_def<StreamingContentClass>(
    "ossel_renderers.chat.StreamingContent",
    "StreamingContent(content_index, content=...)\n--\n\n"
    "A chunk of streamed content: the index of the content item and its Text or Thinking\n"
    "chunk.",
    /*subclassable=*/false, &DataClass<StreamingContentClass>::kGenerated);
constinit ClassDef ParseUpdateClass::def = class_def<ParseUpdateClass>(
    "ossel_renderers.chat.ParseUpdate",
    "ParseUpdate(update=...)\n--\n\n"
    "One parse event: a new message (StreamingMessageHeader), a content chunk\n"
    "(StreamingContent) or a completed Message.",
    /*subclassable=*/false, &DataClass<ParseUpdateClass>::kGenerated);

}  // namespace ossel::python
