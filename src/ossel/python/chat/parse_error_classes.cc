// The twenty parse-error kind classes and the conversion of a kind value into an instance.
//
// Each class is a level of the object layout: the root holds nothing, the structure and
// content bases hold the `metric_suffix`, and each concrete kind holds the C++ kind value
// itself (or its display text, for the two unterminated kinds), so that the conversion moves
// the kind's texts into the object without copying them. Attributes are read-only; the reprs
// insert the stored texts as they are, without quotes.
#include "ossel/python/chat/parse_error_classes.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ossel/base/panic.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/data_class.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/core/object.h"

namespace ossel::python {
namespace {

// The value of a level that stores nothing, passed as NoValue{} for the root level and for
// EmptyResponseError's own level.
struct NoValue {};
// The own-level value of the two unterminated kinds: it holds only the display text returned by
// detail(), not the kind value.
struct DetailText {
  std::string detail;
};

// The traits of one class, from its qualified name, the value of its level and its base.
template <FixedString Qualified, class V, class B>
struct KindClass {
  using Value = V;
  using Base = B;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = Qualified.data;
  // Derived from the qualified name by bare_name; create_kind puts it in its panic message.
  static constexpr std::string_view kName = bare_name(Qualified.view());
  // Defined once per alias by the explicit specializations near the end of the file.
  static ClassDef def;
};

using S = StructureParseError;
using C = ContentParseError;

using RootClass = KindClass<"ossel_renderers.parse_errors.ParseErrorKind", NoValue, void>;
using StructureBaseClass =
    KindClass<"ossel_renderers.parse_errors.StructureParseError", std::string, RootClass>;
using ContentBaseClass =
    KindClass<"ossel_renderers.parse_errors.ContentParseError", std::string, RootClass>;

using MissingHeaderClass = KindClass<"ossel_renderers.parse_errors.MissingMessageHeaderError",
                                     S::MissingMessageHeader, StructureBaseClass>;
using UnterminatedStructureClass =
    KindClass<"ossel_renderers.parse_errors.UnterminatedStructureError", DetailText,
              StructureBaseClass>;
using InternalStateClass = KindClass<"ossel_renderers.parse_errors.InternalStateError",
                                     S::InternalState, StructureBaseClass>;
using InvalidTokenClass = KindClass<"ossel_renderers.parse_errors.InvalidTokenInDuplexFrameError",
                                    S::InvalidTokenInDuplexFrame, StructureBaseClass>;
using FrameTooLongClass = KindClass<"ossel_renderers.parse_errors.DuplexFrameTooLongError",
                                    S::DuplexFrameTooLong, StructureBaseClass>;

using UnterminatedContentClass =
    KindClass<"ossel_renderers.parse_errors.UnterminatedContentError", DetailText,
              ContentBaseClass>;
using JsonSyntaxClass =
    KindClass<"ossel_renderers.parse_errors.JsonSyntaxError", C::JsonSyntax, ContentBaseClass>;
using JsonIncompleteClass = KindClass<"ossel_renderers.parse_errors.JsonIncompleteError",
                                      C::JsonIncomplete, ContentBaseClass>;
using MissingFieldClass = KindClass<"ossel_renderers.parse_errors.ToolSchemaMissingFieldError",
                                    C::ToolSchemaMissingField, ContentBaseClass>;
using WrongTypeClass = KindClass<"ossel_renderers.parse_errors.ToolSchemaWrongTypeError",
                                 C::ToolSchemaWrongType, ContentBaseClass>;
using InvalidValueClass = KindClass<"ossel_renderers.parse_errors.ToolSchemaInvalidValueError",
                                    C::ToolSchemaInvalidValue, ContentBaseClass>;
using Utf8ContentClass =
    KindClass<"ossel_renderers.parse_errors.Utf8ContentError", C::Utf8Content, ContentBaseClass>;
using InvalidXmlClass =
    KindClass<"ossel_renderers.parse_errors.InvalidXmlError", C::InvalidXml, ContentBaseClass>;
using UnknownContentTypeClass = KindClass<"ossel_renderers.parse_errors.UnknownContentTypeError",
                                          C::UnknownContentType, ContentBaseClass>;
using UnknownSelfClosingTagClass =
    KindClass<"ossel_renderers.parse_errors.UnknownSelfClosingTagError", C::UnknownSelfClosingTag,
              ContentBaseClass>;

using EmptyResponseClass =
    KindClass<"ossel_renderers.parse_errors.EmptyResponseError", NoValue, RootClass>;
using OtherClass =
    KindClass<"ossel_renderers.parse_errors.OtherParseError", ossel::OtherParseError, RootClass>;

// ------------------------------------------------------------------------ attributes, reprs

template <class K, auto Member>
PyRef read_member(Object<K>& self) {
  // Converts the member on every read, so each attribute access returns a new Python object.
  return to_py(self.value.*Member);
}
// A getset entry with a null setter. The doc may be null, as it is for UnterminatedContentError's
// detail and InvalidValueError's two fields.
template <class K, auto Member>
constexpr PyGetSetDef attribute(const char* name, const char* doc = nullptr) {
  return {name, &getter<K, &read_member<K, Member>>, nullptr, doc, nullptr};
}

// Reads the whole value of level K. For the structure and content bases, that value is the metric
// suffix string that create_kind passed in.
template <class K>
PyRef read_suffix(Object<K>& self) {
  return to_py(self.value);
}

// Used by EmptyResponseError and OtherParseError. They derive from the root directly and have no
// base level holding a suffix, so each returns a new str from a fixed C string. The template
// argument is the array's address, which gives each constant its own function.
template <const char* Text>
PyObject* constant_text(PyObject* /*self*/, void* /*closure*/) noexcept {
  return PyUnicode_FromString(Text);
}

// Py_tp_repr from a formatting function of the level's value.
template <class K, std::string (*Format)(const typename K::Value&)>
PyRef format_repr(Object<K>& self) {
  return to_py(Format(self.value));
}
// Wraps format_repr as the Py_tp_repr slot; each class's slot array holds just this one entry.
template <class K, std::string (*Format)(const typename K::Value&)>
constexpr PyType_Slot repr_slot() {
  return {Py_tp_repr, as_slot(&repr<K, &format_repr<K, Format>>)};
}

// Ignores the value, so the root, the two bases and EmptyResponseError always show the same fixed
// text.
template <FixedString Text>
std::string fixed_repr(const auto& /*value*/) {
  return std::string(Text.view());
}
// Works for any value with a detail member, including DetailText. For example, a JsonSyntax detail
// of bad token gives JsonSyntaxError(detail=bad token).
template <FixedString Name>
std::string detail_repr(const auto& value) {
  return fmt::format("{}(detail={})", Name.view(), value.detail);
}
// For example, a tag of foo gives UnknownContentTypeError(tag=foo).
template <FixedString Name>
std::string tag_repr(const auto& value) {
  return fmt::format("{}(tag={})", Name.view(), value.tag);
}

// For example, got_token 5 with got_debug <x> gives MissingMessageHeaderError(got_token=5,
// got_debug=<x>).
std::string missing_header_repr(const S::MissingMessageHeader& v) {
  return fmt::format("MissingMessageHeaderError(got_token={}, got_debug={})", v.got_token,
                     v.got_debug);
}
// The repr carries explanatory prose after the fields, so it is not of the form Name(field=value).
std::string invalid_token_repr(const S::InvalidTokenInDuplexFrame& v) {
  return fmt::format(
      "InvalidTokenInDuplexFrameError(entered_via {}, got invalid token {} ({}). This typically "
      "means the model dropped <|message_model|> and output bare text followed by a "
      "message-level token.)",
      v.entered_via, v.got_token, v.got_debug);
}
// For example, entered_via text, 4096 accumulated and max 4096 give
// "DuplexFrameTooLongError(entered_via text, accumulated 4096 tokens, max 4096)." followed by the
// completion sentence.
std::string frame_too_long_repr(const S::DuplexFrameTooLong& v) {
  return fmt::format(
      "DuplexFrameTooLongError(entered_via {}, accumulated {} tokens, max {}). Duplex frame never "
      "completed with audio_end.",
      v.entered_via, v.accumulated_tokens, v.max_allowed);
}
std::string missing_field_repr(const C::ToolSchemaMissingField& v) {
  return fmt::format("ToolSchemaMissingFieldError(field={})", v.field);
}
std::string wrong_type_repr(const C::ToolSchemaWrongType& v) {
  return fmt::format("ToolSchemaWrongTypeError(field={}, expected={})", v.field, v.expected);
}
std::string invalid_value_repr(const C::ToolSchemaInvalidValue& v) {
  return fmt::format("ToolSchemaInvalidValueError(field={}, detail={})", v.field, v.detail);
}
// Labels the member text as detail, matching the Python attribute name used for it in
// kOtherGetSet.
std::string other_repr(const ossel::OtherParseError& v) {
  return fmt::format("OtherParseError(detail={})", v.text);
}

// Attribute docstrings shared by several classes, kept as arrays so the same pointer can be reused
// in the getset tables.
constexpr const char kDetailDoc[] = "Detail message";
constexpr const char kDetailedDoc[] = "Detailed error message";
constexpr const char kGotTokenDoc[] = "Token that was received";
constexpr const char kGotDebugDoc[] = "Debug representation of the token";
constexpr const char kEnteredViaDoc[] = "How duplex was entered: \"clear\", \"break\", or \"text\"";
// Fixed metric suffixes for the two classes outside the structure and content branches; they serve
// as template arguments to constant_text.
constexpr const char kEmptyResponseSuffix[] = "empty_response_error";
constexpr const char kOtherSuffix[] = "other_parse_error";

// ------------------------------------------------------------------ generated items per class

const PyGetSetDef kStructureBaseGetSet[] = {
    {"metric_suffix", &getter<StructureBaseClass, &read_suffix<StructureBaseClass>>, nullptr,
     nullptr, nullptr}};
// The base repr ignores the stored suffix. Concrete kinds replace it with their own repr slot.
const PyType_Slot kStructureBaseSlots[] = {
    repr_slot<StructureBaseClass, &fixed_repr<"StructureParseError()">>()};
const MethodBlock kStructureBaseItems{.getset = kStructureBaseGetSet,
                                      .slots = kStructureBaseSlots};

// Same shape as the structure base. The suffix getter reads the content base's own string level.
const PyGetSetDef kContentBaseGetSet[] = {
    {"metric_suffix", &getter<ContentBaseClass, &read_suffix<ContentBaseClass>>, nullptr,
     nullptr, nullptr}};
const PyType_Slot kContentBaseSlots[] = {
    repr_slot<ContentBaseClass, &fixed_repr<"ContentParseError()">>()};
const MethodBlock kContentBaseItems{.getset = kContentBaseGetSet, .slots = kContentBaseSlots};

// The root stores nothing, so it has no attributes, only a repr.
const PyType_Slot kRootSlots[] = {repr_slot<RootClass, &fixed_repr<"ParseErrorKind()">>()};
// Only slots are set; the other MethodBlock members keep their default initializers.
const MethodBlock kRootItems{.slots = kRootSlots};

// Each concrete getset table reads the own level of its class; metric_suffix is inherited from the
// base level's table.
const PyGetSetDef kMissingHeaderGetSet[] = {
    attribute<MissingHeaderClass, &S::MissingMessageHeader::got_token>("got_token", kGotTokenDoc),
    attribute<MissingHeaderClass, &S::MissingMessageHeader::got_debug>("got_debug", kGotDebugDoc)};
const PyType_Slot kMissingHeaderSlots[] = {
    repr_slot<MissingHeaderClass, &missing_header_repr>()};
const MethodBlock kMissingHeaderItems{.getset = kMissingHeaderGetSet,
                                      .slots = kMissingHeaderSlots};

// Reads the DetailText built by structure_to_py, not an UnterminatedStructure value.
const PyGetSetDef kUnterminatedStructureGetSet[] = {
    attribute<UnterminatedStructureClass, &DetailText::detail>("detail", kDetailDoc)};
const PyType_Slot kUnterminatedStructureSlots[] = {
    repr_slot<UnterminatedStructureClass, &detail_repr<"UnterminatedStructureError">>()};
const MethodBlock kUnterminatedStructureItems{.getset = kUnterminatedStructureGetSet,
                                              .slots = kUnterminatedStructureSlots};

// InternalState has a single text member, detail.
const PyGetSetDef kInternalStateGetSet[] = {
    attribute<InternalStateClass, &S::InternalState::detail>("detail", kDetailDoc)};
const PyType_Slot kInternalStateSlots[] = {
    repr_slot<InternalStateClass, &detail_repr<"InternalStateError">>()};
const MethodBlock kInternalStateItems{.getset = kInternalStateGetSet,
                                      .slots = kInternalStateSlots};

// Three attributes in argument order: got_token and got_debug, then entered_via.
const PyGetSetDef kInvalidTokenGetSet[] = {
    attribute<InvalidTokenClass, &S::InvalidTokenInDuplexFrame::got_token>("got_token",
                                                                           kGotTokenDoc),
    attribute<InvalidTokenClass, &S::InvalidTokenInDuplexFrame::got_debug>("got_debug",
                                                                           kGotDebugDoc),
    attribute<InvalidTokenClass, &S::InvalidTokenInDuplexFrame::entered_via>("entered_via",
                                                                             kEnteredViaDoc)};
const PyType_Slot kInvalidTokenSlots[] = {repr_slot<InvalidTokenClass, &invalid_token_repr>()};
const MethodBlock kInvalidTokenItems{.getset = kInvalidTokenGetSet, .slots = kInvalidTokenSlots};

// The two counts are converted from the kind's members on every read.
const PyGetSetDef kFrameTooLongGetSet[] = {
    attribute<FrameTooLongClass, &S::DuplexFrameTooLong::accumulated_tokens>(
        "accumulated_tokens", "Number of tokens accumulated before limit was hit"),
    attribute<FrameTooLongClass, &S::DuplexFrameTooLong::max_allowed>(
        "max_allowed", "Maximum tokens allowed in a duplex frame"),
    attribute<FrameTooLongClass, &S::DuplexFrameTooLong::entered_via>("entered_via",
                                                                      kEnteredViaDoc)};
const PyType_Slot kFrameTooLongSlots[] = {repr_slot<FrameTooLongClass, &frame_too_long_repr>()};
const MethodBlock kFrameTooLongItems{.getset = kFrameTooLongGetSet, .slots = kFrameTooLongSlots};

// This entry carries no doc string.
const PyGetSetDef kUnterminatedContentGetSet[] = {
    attribute<UnterminatedContentClass, &DetailText::detail>("detail")};
const PyType_Slot kUnterminatedContentSlots[] = {
    repr_slot<UnterminatedContentClass, &detail_repr<"UnterminatedContentError">>()};
const MethodBlock kUnterminatedContentItems{.getset = kUnterminatedContentGetSet,
                                            .slots = kUnterminatedContentSlots};

const PyGetSetDef kJsonSyntaxGetSet[] = {
    attribute<JsonSyntaxClass, &C::JsonSyntax::detail>("detail", kDetailedDoc)};
const PyType_Slot kJsonSyntaxSlots[] = {
    repr_slot<JsonSyntaxClass, &detail_repr<"JsonSyntaxError">>()};
const MethodBlock kJsonSyntaxItems{.getset = kJsonSyntaxGetSet, .slots = kJsonSyntaxSlots};

const PyGetSetDef kJsonIncompleteGetSet[] = {
    attribute<JsonIncompleteClass, &C::JsonIncomplete::detail>("detail", kDetailedDoc)};
const PyType_Slot kJsonIncompleteSlots[] = {
    repr_slot<JsonIncompleteClass, &detail_repr<"JsonIncompleteError">>()};
const MethodBlock kJsonIncompleteItems{.getset = kJsonIncompleteGetSet,
                                       .slots = kJsonIncompleteSlots};

// The field name alone; the repr shows it as field=.
const PyGetSetDef kMissingFieldGetSet[] = {attribute<MissingFieldClass,
                                                     &C::ToolSchemaMissingField::field>(
    "field", "Field name that is missing")};
const PyType_Slot kMissingFieldSlots[] = {repr_slot<MissingFieldClass, &missing_field_repr>()};
const MethodBlock kMissingFieldItems{.getset = kMissingFieldGetSet, .slots = kMissingFieldSlots};

// Both attributes read the own level's ToolSchemaWrongType value.
const PyGetSetDef kWrongTypeGetSet[] = {
    attribute<WrongTypeClass, &C::ToolSchemaWrongType::field>("field",
                                                              "Field name that has wrong type"),
    attribute<WrongTypeClass, &C::ToolSchemaWrongType::expected>("expected", "Expected type")};
const PyType_Slot kWrongTypeSlots[] = {repr_slot<WrongTypeClass, &wrong_type_repr>()};
const MethodBlock kWrongTypeItems{.getset = kWrongTypeGetSet, .slots = kWrongTypeSlots};

// Neither attribute carries a doc string.
const PyGetSetDef kInvalidValueGetSet[] = {
    attribute<InvalidValueClass, &C::ToolSchemaInvalidValue::field>("field"),
    attribute<InvalidValueClass, &C::ToolSchemaInvalidValue::detail>("detail")};
const PyType_Slot kInvalidValueSlots[] = {repr_slot<InvalidValueClass, &invalid_value_repr>()};
const MethodBlock kInvalidValueItems{.getset = kInvalidValueGetSet, .slots = kInvalidValueSlots};

// The same shape as JsonSyntaxError: one detail attribute and the detail_repr.
const PyGetSetDef kUtf8ContentGetSet[] = {
    attribute<Utf8ContentClass, &C::Utf8Content::detail>("detail", kDetailedDoc)};
const PyType_Slot kUtf8ContentSlots[] = {
    repr_slot<Utf8ContentClass, &detail_repr<"Utf8ContentError">>()};
const MethodBlock kUtf8ContentItems{.getset = kUtf8ContentGetSet, .slots = kUtf8ContentSlots};

const PyGetSetDef kInvalidXmlGetSet[] = {
    attribute<InvalidXmlClass, &C::InvalidXml::detail>("detail", kDetailedDoc)};
const PyType_Slot kInvalidXmlSlots[] = {
    repr_slot<InvalidXmlClass, &detail_repr<"InvalidXmlError">>()};
const MethodBlock kInvalidXmlItems{.getset = kInvalidXmlGetSet, .slots = kInvalidXmlSlots};

// tag_repr reads the same tag member that this attribute reads.
const PyGetSetDef kUnknownContentTypeGetSet[] = {
    attribute<UnknownContentTypeClass, &C::UnknownContentType::tag>(
        "tag", "The unknown content type tag")};
const PyType_Slot kUnknownContentTypeSlots[] = {
    repr_slot<UnknownContentTypeClass, &tag_repr<"UnknownContentTypeError">>()};
const MethodBlock kUnknownContentTypeItems{.getset = kUnknownContentTypeGetSet,
                                           .slots = kUnknownContentTypeSlots};

// Mirrors UnknownContentTypeError, with its own class name in the repr.
const PyGetSetDef kUnknownSelfClosingTagGetSet[] = {
    attribute<UnknownSelfClosingTagClass, &C::UnknownSelfClosingTag::tag>(
        "tag", "The unknown self-closing tag")};
const PyType_Slot kUnknownSelfClosingTagSlots[] = {
    repr_slot<UnknownSelfClosingTagClass, &tag_repr<"UnknownSelfClosingTagError">>()};
const MethodBlock kUnknownSelfClosingTagItems{.getset = kUnknownSelfClosingTagGetSet,
                                              .slots = kUnknownSelfClosingTagSlots};

// Unlike the branch classes, metric_suffix is a constant here, since this class's levels hold only
// NoValue.
const PyGetSetDef kEmptyResponseGetSet[] = {
    {"metric_suffix", &constant_text<kEmptyResponseSuffix>, nullptr, nullptr, nullptr}};
const PyType_Slot kEmptyResponseSlots[] = {
    repr_slot<EmptyResponseClass, &fixed_repr<"EmptyResponseError()">>()};
const MethodBlock kEmptyResponseItems{.getset = kEmptyResponseGetSet,
                                      .slots = kEmptyResponseSlots};

// Combines a level attribute, detail read from the text member, with the constant suffix.
const PyGetSetDef kOtherGetSet[] = {
    attribute<OtherClass, &ossel::OtherParseError::text>("detail", kDetailDoc),
    {"metric_suffix", &constant_text<kOtherSuffix>, nullptr, nullptr, nullptr}};
const PyType_Slot kOtherSlots[] = {repr_slot<OtherClass, &other_repr>()};
const MethodBlock kOtherItems{.getset = kOtherGetSet, .slots = kOtherSlots};

// ----------------------------------------------------------------------------- conversion

// The class of each kind alternative.
template <class Kind>
struct ClassFor;
// The two unterminated kinds have no entry, because structure_to_py and content_to_py handle them
// in their own branches. Any kind without a branch or an entry fails to compile.
template <> struct ClassFor<S::MissingMessageHeader> { using type = MissingHeaderClass; };
template <> struct ClassFor<S::InternalState> { using type = InternalStateClass; };
template <> struct ClassFor<S::InvalidTokenInDuplexFrame> { using type = InvalidTokenClass; };
template <> struct ClassFor<S::DuplexFrameTooLong> { using type = FrameTooLongClass; };
template <> struct ClassFor<C::JsonSyntax> { using type = JsonSyntaxClass; };
template <> struct ClassFor<C::JsonIncomplete> { using type = JsonIncompleteClass; };
template <> struct ClassFor<C::ToolSchemaMissingField> { using type = MissingFieldClass; };
template <> struct ClassFor<C::ToolSchemaWrongType> { using type = WrongTypeClass; };
template <> struct ClassFor<C::ToolSchemaInvalidValue> { using type = InvalidValueClass; };
template <> struct ClassFor<C::Utf8Content> { using type = Utf8ContentClass; };
template <> struct ClassFor<C::InvalidXml> { using type = InvalidXmlClass; };
template <> struct ClassFor<C::UnknownContentType> { using type = UnknownContentTypeClass; };
template <> struct ClassFor<C::UnknownSelfClosingTag> { using type = UnknownSelfClosingTagClass; };

// A new instance of K from its level values (own level first); a creation failure stops the
// call as a broken invariant, with the interpreter's error in the message.
template <class K, class... Values>
PyRef create_kind(Values&&... values) {
  // The values fill the levels from the class's own level up to the root. A concrete content kind,
  // for example, gets (kind, suffix, NoValue{}).
  PyRef object = create_object<K>(type_object(K::def), std::forward<Values>(values)...);
  if (object) return object;
  // On failure, the pending error is fetched so its repr can go into the panic message.
  PyObject* type = nullptr;
  PyObject* error = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &error, &traceback);
  // Stealing the fetched pointers makes each reference released when the function leaves,
  // including when panic unwinds.
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_error = PyRef::steal(error);
  PyRef owned_traceback = PyRef::steal(traceback);
  std::string reason = "unknown error";
  // If the error value is null, or its repr or UTF-8 conversion fails, the reason stays unknown
  // error.
  if (PyRef text = PyRef::steal(error != nullptr ? PyObject_Repr(error) : nullptr)) {
    if (PyResult<std::string> utf8 = from_py<std::string>(text.get())) reason = *utf8;
  }
  // PyErr_Fetch already cleared the indicator; this clears any error that PyObject_Repr or from_py
  // raised in the meantime.
  PyErr_Clear();
  panic(fmt::format("failed to create {}: {}", K::kName, reason));
}

// The suffix is built before the visit because the visit moves error.value out. For example, a
// kind_name of K gives structure_parse_error/K.
PyRef structure_to_py(StructureParseError&& error) {
  std::string suffix = "structure_parse_error/" + std::string(error.kind_name());
  return std::visit(
      [&](auto&& kind) -> PyRef {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, S::UnterminatedStructure>) {
          // Rewraps a copy of the kind to get its display text. That text becomes the object's own
          // level in place of the kind value.
          std::string detail = StructureParseError{kind}.detail();
          return create_kind<UnterminatedStructureClass>(DetailText{std::move(detail)},
                                                         std::move(suffix), NoValue{});
        } else {
          // Moves the kind into the new object, so its strings are not copied again.
          return create_kind<typename ClassFor<Kind>::type>(std::move(kind), std::move(suffix),
                                                            NoValue{});
        }
      },
      std::move(error.value));
}

PyRef content_to_py(ContentParseError&& error) {
  // Built before error.value is moved into the visit, as in structure_to_py, with the
  // content_parse_error/ prefix.
  std::string suffix = "content_parse_error/" + std::string(error.kind_name());
  return std::visit(
      [&](auto&& kind) -> PyRef {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, C::UnterminatedContent>) {
          // Only the fixed display text is kept, never a partial message the kind carries.
          std::string detail = ContentParseError{C::UnterminatedContent{}}.detail();
          // The DetailText is the own level, the suffix the content base level, and NoValue the
          // root.
          return create_kind<UnterminatedContentClass>(DetailText{std::move(detail)},
                                                       std::move(suffix), NoValue{});
        } else {
          return create_kind<typename ClassFor<Kind>::type>(std::move(kind), std::move(suffix),
                                                            NoValue{});
        }
      },
      std::move(error.value));
}

// --------------------------------------------------------------------------------- probe

// Field `index` of the probe's argument tuple, converted to T.
template <class T>
PyResult<T> probe_field(PyObject* args, Py_ssize_t index) {
  // PyTuple_GET_ITEM does no bounds check, so the size test must come first. A short tuple raises
  // a TypeError that names the missing index.
  if (index >= PyTuple_GET_SIZE(args)) {
    PyErr_Format(PyExc_TypeError, "_parse_error_kind() needs field %zd", index);
    return raised();
  }
  return from_py<T>(PyTuple_GET_ITEM(args, index));
}

// Field 0 names the kind, and the later fields are its members in order. For example,
// ("InvalidTokenInDuplexFrame", "clear", 7, "dbg") builds a structure kind with entered_via clear,
// token 7 and debug dbg.
PyResult<ParseErrorKind> probe_kind(PyObject* args) {
  PyResult<std::string> name = probe_field<std::string>(args, 0);
  if (!name) return raised();
  auto text = [&](Py_ssize_t i) { return probe_field<std::string>(args, i); };
  auto u32 = [&](Py_ssize_t i) { return probe_field<std::uint32_t>(args, i); };
  auto u64 = [&](Py_ssize_t i) { return probe_field<std::uint64_t>(args, i); };
  auto structure = [](S::Variant v) -> ParseErrorKind { return StructureParseError{std::move(v)}; };
  auto content = [](C::Variant v) -> ParseErrorKind { return ContentParseError{std::move(v)}; };
  const std::string& n = *name;
  if (n == "MissingMessageHeader") {
    auto token = u32(1);
    // A later field is read only when the earlier one converted, so just the first conversion
    // error stays raised.
    auto debug = token ? text(2) : PyResult<std::string>(raised());
    if (!debug) return raised();
    return structure(S::MissingMessageHeader{*token, *debug});
  }
  // Kinds without members read no fields; any extra arguments are ignored.
  if (n == "UnterminatedStructure") return structure(S::UnterminatedStructure{});
  if (n == "InvalidTokenInDuplexFrame") {
    auto via = text(1);
    auto token = via ? u32(2) : PyResult<std::uint32_t>(raised());
    auto debug = token ? text(3) : PyResult<std::string>(raised());
    if (!debug) return raised();
    return structure(S::InvalidTokenInDuplexFrame{*via, *token, *debug});
  }
  if (n == "DuplexFrameTooLong") {
    auto via = text(1);
    auto accumulated = via ? u64(2) : PyResult<std::uint64_t>(raised());
    auto max = accumulated ? u64(3) : PyResult<std::uint64_t>(raised());
    if (!max) return raised();
    return structure(S::DuplexFrameTooLong{*via, *accumulated, *max});
  }
  if (n == "UnterminatedContent") return content(C::UnterminatedContent{});
  if (n == "EmptyResponse") return ParseErrorKind(EmptyResponseParseError{});
  // The kinds of one or two texts.
  auto first = text(1);
  if (!first) return raised();
  if (n == "InternalState") return structure(S::InternalState{*first});
  if (n == "JsonSyntax") return content(C::JsonSyntax{*first});
  if (n == "JsonIncomplete") return content(C::JsonIncomplete{*first});
  if (n == "ToolSchemaMissingField") return content(C::ToolSchemaMissingField{*first});
  if (n == "Utf8Content") return content(C::Utf8Content{*first});
  if (n == "InvalidXml") return content(C::InvalidXml{*first});
  if (n == "UnknownContentType") return content(C::UnknownContentType{*first});
  if (n == "UnknownSelfClosingTag") return content(C::UnknownSelfClosingTag{*first});
  if (n == "Other") return ParseErrorKind(ossel::OtherParseError{*first});
  // Field 2 is read only for names that matched none of the one-text kinds. An unknown name given
  // one field therefore raises the missing-field TypeError too.
  auto second = text(2);
  if (!second) return raised();
  if (n == "ToolSchemaWrongType") return content(C::ToolSchemaWrongType{*first, *second});
  if (n == "ToolSchemaInvalidValue") return content(C::ToolSchemaInvalidValue{*first, *second});
  // Reached only for an unknown name that came with at least two text fields.
  PyErr_Format(PyExc_ValueError, "_parse_error_kind(): unknown kind %s", n.c_str());
  return raised();
}

// A failed probe_kind has already set the Python error, so returning null reports it. On success,
// release hands the new reference to the caller.
PyObject* parse_error_kind_probe(PyObject* /*module*/, PyObject* args) noexcept {
  return guarded([&]() -> PyObject* {
    PyResult<ParseErrorKind> kind = probe_kind(args);
    if (!kind) return nullptr;
    return parse_error_kind_to_py(std::move(*kind)).release();
  });
}

// METH_VARARGS makes args a tuple, which probe_field depends on for PyTuple_GET_SIZE and
// PyTuple_GET_ITEM.
PyMethodDef kProbeFunction = {"_parse_error_kind", &parse_error_kind_probe, METH_VARARGS,
                              "_parse_error_kind(kind, *fields)\n--\n\n"};

}  // namespace

// ---------------------------------------------------------------------- class definitions

template <>
constinit ClassDef RootClass::def =
    class_def<RootClass>("ossel_renderers.parse_errors.ParseErrorKind",
                         "Base class for parse error kinds (empty marker).",
                         /*subclassable=*/true, &kRootItems);
// The root and the two bases are subclassable, because the kind classes derive from them; every
// concrete kind passes false.
template <>
constinit ClassDef StructureBaseClass::def = class_def<StructureBaseClass>(
    "ossel_renderers.parse_errors.StructureParseError",
    "Base class for structure errors - token stream structure is broken.",
    /*subclassable=*/true, &kStructureBaseItems);
template <>
constinit ClassDef MissingHeaderClass::def = class_def<MissingHeaderClass>(
    "ossel_renderers.parse_errors.MissingMessageHeaderError",
    "Content token received without a message header.", false, &kMissingHeaderItems);
template <>
constinit ClassDef UnterminatedStructureClass::def = class_def<UnterminatedStructureClass>(
    "ossel_renderers.parse_errors.UnterminatedStructureError",
    "Stream ended mid-message without <|end_message|>.\n"
    "This is a user-facing error indicating the model output was truncated.",
    false, &kUnterminatedStructureItems);
template <>
constinit ClassDef InternalStateClass::def = class_def<InternalStateClass>(
    "ossel_renderers.parse_errors.InternalStateError",
    "Internal parser state missing expected data (audio span, header, UTF-8).\n"
    "This indicates a programming error or edge case, not a model output problem.",
    false, &kInternalStateItems);
template <>
constinit ClassDef InvalidTokenClass::def = class_def<InvalidTokenClass>(
    "ossel_renderers.parse_errors.InvalidTokenInDuplexFrameError",
    "Message-level token found inside duplex frame.\n"
    "This typically means a model dropped the <|message_model|> header and output\n"
    "bare text followed by a special token like <|content_model_end_sampling|>.",
    false, &kInvalidTokenItems);
template <>
constinit ClassDef FrameTooLongClass::def = class_def<FrameTooLongClass>(
    "ossel_renderers.parse_errors.DuplexFrameTooLongError",
    "Duplex frame exceeded maximum token limit without completing.", false, &kFrameTooLongItems);
template <>
constinit ClassDef ContentBaseClass::def = class_def<ContentBaseClass>(
    "ossel_renderers.parse_errors.ContentParseError",
    "Base class for content errors - message envelope valid, content parsing failed.",
    /*subclassable=*/true, &kContentBaseItems);
template <>
constinit ClassDef UnterminatedContentClass::def = class_def<UnterminatedContentClass>(
    "ossel_renderers.parse_errors.UnterminatedContentError", "", false,
    &kUnterminatedContentItems);
template <>
constinit ClassDef JsonSyntaxClass::def = class_def<JsonSyntaxClass>(
    "ossel_renderers.parse_errors.JsonSyntaxError", "JSON syntax error (invalid JSON structure).",
    false, &kJsonSyntaxItems);
template <>
constinit ClassDef JsonIncompleteClass::def = class_def<JsonIncompleteClass>(
    "ossel_renderers.parse_errors.JsonIncompleteError",
    "JSON incomplete error (EOF while parsing).", false, &kJsonIncompleteItems);
template <>
constinit ClassDef MissingFieldClass::def = class_def<MissingFieldClass>(
    "ossel_renderers.parse_errors.ToolSchemaMissingFieldError", "Tool schema missing field error.",
    false, &kMissingFieldItems);
template <>
constinit ClassDef WrongTypeClass::def = class_def<WrongTypeClass>(
    "ossel_renderers.parse_errors.ToolSchemaWrongTypeError", "Tool schema wrong type error.",
    false, &kWrongTypeItems);
template <>
constinit ClassDef InvalidValueClass::def = class_def<InvalidValueClass>(
    "ossel_renderers.parse_errors.ToolSchemaInvalidValueError", "", false, &kInvalidValueItems);
template <>
constinit ClassDef Utf8ContentClass::def = class_def<Utf8ContentClass>(
    "ossel_renderers.parse_errors.Utf8ContentError", "UTF-8 decoding error in text-like content.",
    false, &kUtf8ContentItems);
template <>
constinit ClassDef InvalidXmlClass::def = class_def<InvalidXmlClass>(
    "ossel_renderers.parse_errors.InvalidXmlError", "Invalid XML structure (vxml parser).", false,
    &kInvalidXmlItems);
template <>
constinit ClassDef UnknownContentTypeClass::def = class_def<UnknownContentTypeClass>(
    "ossel_renderers.parse_errors.UnknownContentTypeError",
    "Unknown content type tag (vxml parser).", false, &kUnknownContentTypeItems);
template <>
constinit ClassDef UnknownSelfClosingTagClass::def = class_def<UnknownSelfClosingTagClass>(
    "ossel_renderers.parse_errors.UnknownSelfClosingTagError",
    "Unknown self-closing tag (vxml parser).", false, &kUnknownSelfClosingTagItems);
template <>
constinit ClassDef EmptyResponseClass::def = class_def<EmptyResponseClass>(
    "ossel_renderers.parse_errors.EmptyResponseError", "", false, &kEmptyResponseItems);
template <>
constinit ClassDef OtherClass::def = class_def<OtherClass>(
    "ossel_renderers.parse_errors.OtherParseError",
    "Parse error that doesn't fit framing or content categories.", false, &kOtherItems);

// Twenty definitions, with each base listed before the classes derived from it: the root first,
// then each branch base ahead of its kinds.
std::span<ClassDef* const> parse_error_class_defs() {
  static ClassDef* const kDefs[] = {
      &RootClass::def,          &StructureBaseClass::def,         &MissingHeaderClass::def,
      &UnterminatedStructureClass::def, &InternalStateClass::def, &InvalidTokenClass::def,
      &FrameTooLongClass::def,  &ContentBaseClass::def,           &UnterminatedContentClass::def,
      &JsonSyntaxClass::def,    &JsonIncompleteClass::def,        &MissingFieldClass::def,
      &WrongTypeClass::def,     &InvalidValueClass::def,          &Utf8ContentClass::def,
      &InvalidXmlClass::def,    &UnknownContentTypeClass::def,    &UnknownSelfClosingTagClass::def,
      &EmptyResponseClass::def, &OtherClass::def,
  };
  return kDefs;
}

// Dispatches on the four kind families. The structure and content families pass through their own
// visitors, which also add the suffix level.
PyRef parse_error_kind_to_py(ParseErrorKind&& kind) {
  return std::visit(
      [](auto&& variant) -> PyRef {
        using Kind = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Kind, StructureParseError>) {
          return structure_to_py(std::move(variant));
        } else if constexpr (std::is_same_v<Kind, ContentParseError>) {
          return content_to_py(std::move(variant));
        } else if constexpr (std::is_same_v<Kind, EmptyResponseParseError>) {
          // Two levels, its own and the root's, and neither holds data.
          return create_kind<EmptyResponseClass>(NoValue{}, NoValue{});
        } else {
          // The OtherParseError value becomes the own level, and the root level stays empty.
          return create_kind<OtherClass>(std::move(variant), NoValue{});
        }
      },
      std::move(kind));
}

PyResult<void> add_parse_error_probe(PyObject* module) {
  // Creates the function with no self and no module, and steals the new reference.
  PyRef function = PyRef::steal(PyCFunction_NewEx(&kProbeFunction, nullptr, nullptr));
  // PyModule_AddObjectRef does not steal, so the PyRef still drops its own reference on return,
  // whether or not the add succeeded.
  if (!function || PyModule_AddObjectRef(module, "_parse_error_kind", function.get()) < 0) {
    return raised();
  }
  return {};
}

}  // namespace ossel::python
