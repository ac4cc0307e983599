// OpenAIMessage: keyword-only constructor, copying attributes, a read-only dictionary view over
// the keys of its OpenAI-style dictionary (values computed afresh by the writer), and the
// conversions to and from dictionaries and single-content messages.
#include "ossel/python/openai/openai_message_class.h"

#include <fmt/format.h>

#include "ossel/base/debug_text.h"
#include "ossel/python/chat/author_classes.h"
#include "ossel/python/chat/content_conversion.h"
#include "ossel/python/chat/message_class.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/core/stub_records.h"
#include "ossel/python/openai/oss_dict.h"

namespace ossel::python {

// One element of a content list, converted in the strict form.
struct StrictContent {
  // Wrapper type, so that from_py on a vector uses the strict content conversion below for each
  // element.
  Content content;
};
// Makes from_py<std::vector<StrictContent>> convert each element with content_from_py; an element
// that fails leaves its error raised and fails the whole list.
template <>
struct Converter<StrictContent> {
  static constexpr std::string_view kPythonName = "Content";
  static PyResult<StrictContent> from(PyObject* object) {
    PyResult<Content> content = content_from_py(object);
    if (!content) return raised();
    return StrictContent{std::move(*content)};
  }
};

// Converts the whole sequence before returning anything, then moves each content out of its
// wrapper; a failure anywhere yields raised() and no partial list.
PyResult<std::vector<Content>> ContentListConversion::from(PyObject* object) {
  PyResult<std::vector<StrictContent>> items = from_py<std::vector<StrictContent>>(object);
  if (!items) return raised();
  std::vector<Content> content;
  content.reserve(items->size());
  for (StrictContent& item : *items) content.push_back(std::move(item.content));
  return content;
}

// Builds a new list of new objects on each call, so mutating the result leaves the message's own
// content unchanged.
PyRef ContentListConversion::to(const std::vector<Content>& content) {
  return list_of(content.size(), [&](std::size_t i) { return content_into_py(content[i]); });
}

namespace {

using Self = Object<OpenAIMessageClass>;

// ------------------------------------------------------------------------------ constructor

constexpr std::string_view kKeywords[] = {"author", "content", "channel", "tool_call_id",
                                          "tool_name"};
// No positional parameters; all five are keyword-only, and the first two, author and content, are
// required, so OpenAIMessage(author=a, content=[]) is the smallest valid call.
constexpr ArgSpec kNewSpec{.class_name = "OpenAIMessage",
                           .function = "__new__",
                           .positional = {},
                           .required = 0,
                           .keyword_only = kKeywords,
                           .keyword_only_required = 2};

// Each argument is converted in order, and the first failure returns empty with its error raised;
// a content failure also gets an argument note naming the parameter.
PyRef construct(PyTypeObject* type, const Args& args) {
  OpenAIMessage turn;
  PyResult<Author> author = arg<Author>(args, 0);
  if (!author) return {};
  turn.author = std::move(*author);
  PyResult<std::vector<Content>> content = ContentListConversion::from(args[1]);
  if (!content) {
    add_argument_note(args.name(1));
    return {};
  }
  turn.content = std::move(*content);
  // An omitted channel and channel=None both leave the default "main"; channel="analysis" replaces
  // it.
  PyResult<std::optional<std::string>> channel = arg_or<std::optional<std::string>>(args, 2, {});
  if (!channel) return {};
  if (*channel) turn.channel = std::move(**channel);  // None keeps "main"
  PyResult<std::optional<std::string>> id = arg_or<std::optional<std::string>>(args, 3, {});
  if (!id) return {};
  // Omitted or None leaves the tool-call id unset, which hides the tool_call_id key from keys,
  // item access and membership.
  turn.tool_call_id = std::move(*id);
  PyResult<std::optional<std::string>> name = arg_or<std::optional<std::string>>(args, 4, {});
  if (!name) return {};
  turn.tool_name = std::move(*name);
  return create_object<OpenAIMessageClass>(type, std::move(turn));
}

// ------------------------------------------------------------------------------- attributes

PyRef get_author(Self& self) { return to_py(self.value.author); }
void set_author(Self& self, Author&& value) { self.value.author = std::move(value); }
PyRef get_content(Self& self) { return ContentListConversion::to(self.value.content); }
// Assignment converts through ContentListConversion, so it takes the same strict element form as
// the constructor.
void set_content(Self& self, std::vector<Content>&& value) { self.value.content = std::move(value); }
PyRef get_channel(Self& self) { return to_py(self.value.channel); }
// The stored string is used as given, the empty string included; channel is not a key of the
// dictionary view.
void set_channel(Self& self, std::string&& value) { self.value.channel = std::move(value); }
PyRef get_tool_call_id(Self& self) { return to_py(self.value.tool_call_id); }
void set_tool_call_id(Self& self, std::optional<std::string>&& value) {
  self.value.tool_call_id = std::move(value);
}
PyRef get_tool_name(Self& self) { return to_py(self.value.tool_name); }
void set_tool_name(Self& self, std::optional<std::string>&& value) {
  self.value.tool_name = std::move(value);
}

using C = OpenAIMessageClass;
// Entry order matters: stub_class refers to these by index 0 through 4.
const PyGetSetDef kGetSet[] = {
    {"author", &getter<C, &get_author>, &setter<C, Author, &set_author>, nullptr, nullptr},
    {"content", &getter<C, &get_content>,
     &setter<C, std::vector<Content>, &set_content, ContentListConversion>, nullptr, nullptr},
    {"channel", &getter<C, &get_channel>, &setter<C, std::string, &set_channel>, nullptr, nullptr},
    {"tool_call_id", &getter<C, &get_tool_call_id>,
     &setter<C, std::optional<std::string>, &set_tool_call_id>, nullptr, nullptr},
    {"tool_name", &getter<C, &get_tool_name>,
     &setter<C, std::optional<std::string>, &set_tool_name>, nullptr, nullptr},
};

// --------------------------------------------------------------------------- dictionary view

PyRef keys(Self& self) {
  // Keys come in a fixed order; role and content are always present, the others only when the
  // writer would emit them. Example: a tool turn with a tool-call id and a tool name gives role,
  // content, tool_call_id, name.
  const OpenAIMessage& turn = self.value;
  // New empty list, stolen; a failed allocation returns empty with the error raised.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const char* key : {"role", "content", "tool_calls", "tool_call_id", "name"}) {
    std::string_view name = key;
    // The same three conditions appear in value_of and contains, so keys, item access and
    // membership agree.
    if (name == "tool_calls" && !has_tool_calls(turn.content)) continue;
    if (name == "tool_call_id" && !turn.tool_call_id) continue;
    if (name == "name" && !turn.tool_name) continue;
    PyRef text = str_from_utf8(name);
    // On any failure the partial list is released by its owner and the error stays raised.
    if (!text || PyList_Append(list.get(), text.get()) != 0) return {};
  }
  return list;
}

// The value of `key`, computed afresh; KeyError(key) for an absent or unknown key.
PyRef value_of(const OpenAIMessage& turn, const std::string& key) {
  // Values are computed on every access through the writer's encoders; nothing is cached on the
  // message.
  if (key == "role") return str_from_utf8(oss_role(turn.author));
  if (key == "content") return encode_oss_content(turn.content);
  // A known key that is absent for this turn, such as tool_calls when the content holds no tool
  // call, falls through to KeyError just like an unknown key.
  if (key == "tool_calls" && has_tool_calls(turn.content)) return emit_oss_tool_calls(turn.content);
  if (key == "tool_call_id" && turn.tool_call_id) return str_from_utf8(*turn.tool_call_id);
  if (key == "name" && turn.tool_name) return str_from_utf8(*turn.tool_name);
  // If building the key's str fails, that error stays raised in place of KeyError.
  PyRef text = str_from_utf8(key);
  if (text) PyErr_SetObject(PyExc_KeyError, text.get());
  return {};
}

// A key that does not convert to a string fails here, and that error is returned rather than
// KeyError.
PyRef subscript(Self& self, PyObject* key) {
  PyResult<std::string> text = from_py<std::string>(key);
  if (!text) return {};
  return value_of(self.value, *text);
}

// Returns 1, 0 or -1 as sq_contains requires, with -1 only when the key does not convert to a
// string; membership never calls the encoders, so it cannot fail the way item access can.
int contains(Self& self, PyObject* key) {
  PyResult<std::string> text = from_py<std::string>(key);
  if (!text) return -1;
  const OpenAIMessage& turn = self.value;
  if (*text == "role" || *text == "content") return 1;
  if (*text == "tool_calls") return has_tool_calls(turn.content) ? 1 : 0;
  if (*text == "tool_call_id") return turn.tool_call_id ? 1 : 0;
  if (*text == "name") return turn.tool_name ? 1 : 0;
  return 0;
}

constexpr std::string_view kGetParams[] = {"key", "default"};
// key is required; default is optional.
constexpr ArgSpec kGetSpec{
    .class_name = "OpenAIMessage", .function = "get", .positional = kGetParams, .required = 1};

// Item access, with `default` for any failure that is an Exception (the writer's included);
// interruptions, exits and PanicException propagate.
PyRef get(Self& self, const Args& args) {
  // A key that does not convert to a string raises instead of returning the default.
  PyResult<std::string> key = arg<std::string>(args, 0);
  if (!key) return {};
  PyRef value = value_of(self.value, *key);
  if (value) return value;
  // KeyError and any other Exception subclass, errors raised while encoding a value included,
  // become the default; anything outside Exception keeps propagating.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
  PyErr_Clear();
  // A missing default means None; the argument is borrowed into a new reference for the caller.
  return PyRef::borrow(args.has(1) ? args[1] : Py_None);
}

// Shows the quoted role and the number of content items, never their text, so the repr stays short
// however large the content is.
PyRef repr(Self& self) {
  return str_from_utf8(fmt::format("OpenAIMessage(role={}, content=[{} parts])",
                                   debug_text::quoted(oss_role(self.value.author)),
                                   self.value.content.size()));
}

// ------------------------------------------------------------------------------ conversions

PyRef turns_to_py(std::vector<OpenAIMessage>&& turns) {
  // The type is looked up once; each turn is moved into its own new object, leaving the elements
  // of `turns` moved-from.
  PyTypeObject* type = type_object(OpenAIMessageClass::def);
  return list_of(turns.size(), [&](std::size_t i) {
    return create_object<OpenAIMessageClass>(type, std::move(turns[i]));
  });
}

constexpr std::string_view kMsgParams[] = {"msg"};
constexpr ArgSpec kFromOssDictSpec{.class_name = "OpenAIMessage",
                                   .function = "from_oss_dict",
                                   .positional = kMsgParams,
                                   .required = 1};

PyRef from_oss_dict(const Args& args) {
  // PyDict_Check accepts only dict and its subclasses; any other mapping is refused through
  // raise_not_instance, with an argument note, before parsing.
  if (!PyDict_Check(args[0])) {
    raise_not_instance(args[0], "dict");
    add_argument_note(args.name(0));
    return {};
  }
  // A parse failure returns empty with the parser's error raised.
  PyResult<OpenAIMessage> turn = parse_oss_message_dict(args[0]);
  if (!turn) return {};
  return create_object<OpenAIMessageClass>(type_object(OpenAIMessageClass::def),
                                           std::move(*turn));
}

constexpr std::string_view kMessagesParams[] = {"messages"};
constexpr ArgSpec kFromOssMessagesSpec{.class_name = "OpenAIMessage",
                                       .function = "from_oss_messages",
                                       .positional = kMessagesParams,
                                       .required = 1};

PyRef from_oss_messages(const Args& args) {
  // Parses the whole list first, so one bad dict yields no objects at all.
  PyResult<std::vector<OpenAIMessage>> turns = parse_oss_message_list(args[0], args.name(0));
  if (!turns) return {};
  return turns_to_py(std::move(*turns));
}

// Serializes the current field values, including any changes made through the setters.
PyRef to_oss_dict(Self& self) { return write_oss_message(self.value); }

constexpr ArgSpec kToOssMessagesSpec{.class_name = "OpenAIMessage",
                                     .function = "to_oss_messages",
                                     .positional = kMessagesParams,
                                     .required = 1};

PyRef to_oss_messages(const Args& args) {
  // Every element must convert to OpenAIMessage before anything is written.
  PyResult<std::vector<OpenAIMessage>> turns = arg<std::vector<OpenAIMessage>>(args, 0);
  if (!turns) return {};
  return write_oss_messages(*turns);
}

// A list of Message objects from flatten_turn: one per content item, plus the end marker for a
// non-empty model turn.
PyRef to_messages(Self& self) { return to_py(flatten_turn(self.value)); }

constexpr ArgSpec kFromMessagesSpec{.class_name = "OpenAIMessage",
                                    .function = "from_messages",
                                    .positional = kMessagesParams,
                                    .required = 1};

PyRef from_messages(const Args& args) {
  PyResult<std::vector<Message>> messages = arg<std::vector<Message>>(args, 0);
  if (!messages) return {};
  // Groups by ModelEndSampling and by author; a list without markers still closes its last turn at
  // the end.
  return turns_to_py(group_turns(*messages));
}

// Entry order matters: stub_block and the getter list refer to these by index 0 through 7.
const PyMethodDef kMethods[] = {
    {"keys", as_method(&method_noargs<C, Borrow::kShared, &keys>), METH_NOARGS,
     "keys($self)\n--\n\nThe keys of the message's dict form, as `to_oss_dict` writes them."},
    {"get", as_method(&method_fastcall<C, Borrow::kShared, kGetSpec, &get>),
     METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\nThe value under `key` in the message's dict form, or\n"
     "`default`."},
    {"from_oss_dict", as_method(&static_fastcall<kFromOssDictSpec, &from_oss_dict>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_oss_dict(msg)\n--\n\nCreate an `OpenAIMessage` from one OpenAI-style message dict."},
    {"from_oss_messages", as_method(&static_fastcall<kFromOssMessagesSpec, &from_oss_messages>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_oss_messages(messages)\n--\n\nCreate `OpenAIMessage`s from a list of OpenAI-style "
     "message dicts."},
    {"to_oss_dict", as_method(&method_noargs<C, Borrow::kShared, &to_oss_dict>), METH_NOARGS,
     "to_oss_dict($self)\n--\n\nConvert this `OpenAIMessage` to an OpenAI-style message dict."},
    {"to_oss_messages", as_method(&static_fastcall<kToOssMessagesSpec, &to_oss_messages>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "to_oss_messages(messages)\n--\n\nConvert a list of `OpenAIMessage`s to OpenAI-style "
     "message dicts."},
    {"to_messages", as_method(&method_noargs<C, Borrow::kShared, &to_messages>), METH_NOARGS,
     "to_messages($self)\n--\n\nFlatten this `OpenAIMessage` into single-`Content` `Message`s "
     "for the renderer.\nOne `Message` per content part; model turns get a trailing "
     "`ModelEndSampling`.\nThe OSSELv0 renderer of this module flattens its conversation "
     "argument through the same operation."},
    {"from_messages", as_method(&static_fastcall<kFromMessagesSpec, &from_messages>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_messages(messages)\n--\n\nGroup single-`Content` `Message`s (e.g. from the parser) "
     "back into\n`OpenAIMessage`s. `ModelEndSampling` boundary tokens delimit turns."},
};

// __str__ shares __repr__; the subscript and contains slots give the dict-like m["role"] and
// "name" in m forms alongside keys and get.
const PyType_Slot kSlots[] = {
    {Py_tp_new, as_slot(&constructor<kNewSpec, &construct>)},
    {Py_tp_repr, as_slot(&python::repr<C, &repr>)},
    {Py_tp_str, as_slot(&python::repr<C, &repr>)},
    {Py_mp_subscript, as_slot(&slot_subscript<C, &subscript>)},
    {Py_sq_contains, as_slot(&slot_contains<C, &contains>)},
};

// Methods, attributes and slots are registered together on the class definition at static
// initialization.
const MethodBlock kBlock{.methods = kMethods, .getset = kGetSet, .slots = kSlots};
const BlockRegistration kRegister(OpenAIMessageClass::def, kBlock);

// ------------------------------------------------------------------------ type-stub records

StubAnnotation author_annotation() { return stub_class_of<AuthorClass>(); }
// The content attribute is typed as an output list for reading and as an input list for
// assignment.
StubAnnotation content_getter() { return stub_list(stub_content_union(), StubForm::kOutput); }
StubAnnotation content_setter() { return stub_list(stub_content_union(), StubForm::kInput); }
StubAnnotation optional_str() { return stub_annotation<std::optional<std::string>>(StubForm::kInput); }
StubAnnotation optional_any() { return stub_optional(stub_any()); }
StubAnnotation self_annotation() { return stub_class_of<C>(); }
StubAnnotation self_list() { return stub_list(stub_class_of<C>(), StubForm::kOutput); }
StubAnnotation self_sequence() { return stub_list(stub_class_of<C>(), StubForm::kInput); }
StubAnnotation message_list() { return stub_list(stub_class_of<MessageClass>(), StubForm::kOutput); }
StubAnnotation message_sequence() {
  return stub_list(stub_class_of<MessageClass>(), StubForm::kInput);
}
StubAnnotation str_list() { return stub_list(stub_str(), StubForm::kOutput); }

// Getters and setters are described by kGetSet index, so both lists must follow kGetSet's order.
StubClass stub_class() {
  return {.module = std::string(C::def.module_name()),
          .name = std::string(C::def.name()),
          .doc = stub_doc(C::def.doc),
          .getters = {stub_member(kGetSet[0], &author_annotation),
                      stub_member(kGetSet[1], &content_getter),
                      stub_member(kGetSet[2], &stub_str),
                      stub_member(kGetSet[3], &optional_str),
                      stub_member(kGetSet[4], &optional_str)},
          .setters = {stub_member(kGetSet[0], &author_annotation),
                      stub_member(kGetSet[1], &content_setter),
                      stub_member(kGetSet[2], &stub_str),
                      stub_member(kGetSet[3], &optional_str),
                      stub_member(kGetSet[4], &optional_str)},
          .identity = &stub_identity_of<C>};
}

StubMethodBlock stub_block() {
  using K = StubParameterKind;
  // Template for the three optional keyword-only constructor parameters; `keyword` copies it and
  // sets only the name.
  StubParameter optional_keyword{"", K::kKeywordOnly, &optional_str, &stub_default_none,
                                 &stub_no_module};
  auto keyword = [&](const char* name) {
    StubParameter parameter = optional_keyword;
    parameter.name = name;
    return parameter;
  };
  // The `default` parameter of get: an optional value of any type, defaulting to None.
  StubParameter default_parameter{"default", K::kPositionalOrKeyword, &optional_any,
                                  &stub_default_none, nullptr};
  // The dunder entries are written out by hand; the rest refer to kMethods by index, so reordering
  // kMethods changes which record each one gets.
  return {
      .identity = &stub_identity_of<C>,
      .methods =
          {{.name = "__new__",
            .parameters = {{"author", K::kKeywordOnly, &author_annotation},
                           {"content", K::kKeywordOnly, &content_setter},
                           keyword("channel"),
                           keyword("tool_call_id"),
                           keyword("tool_name")},
            .returns = &self_annotation,
            .kind = StubMethodKind::kConstructor},
           {.name = "__repr__", .returns = &stub_str},
           {.name = "__getitem__",
            .parameters = {stub_parameter("key", &stub_str)},
            .returns = &stub_any},
           {.name = "__contains__",
            .parameters = {stub_parameter("key", &stub_str)},
            .returns = &stub_bool},
           stub_method(kMethods[1], {stub_parameter("key", &stub_str), default_parameter},
                       &stub_any),
           stub_method(kMethods[0], {}, &str_list),
           stub_method(kMethods[2], {stub_parameter("msg", &stub_dict)}, &self_annotation),
           stub_method(kMethods[3], {stub_parameter("messages", &stub_list_object)}, &self_list),
           stub_method(kMethods[4], {}, &stub_dict),
           stub_method(kMethods[5], {stub_parameter("messages", &self_sequence)},
                       &stub_list_object),
           stub_method(kMethods[6], {}, &message_list),
           stub_method(kMethods[7], {stub_parameter("messages", &message_sequence)},
                       &self_list)},
      .source_file = "chat_public_oss",
      .source_line = __LINE__};
}
// Registers both stub records at static initialization.
const StubClassLink kStubClass(&stub_class);
const StubBlockLink kStubBlock(&stub_block);

}  // namespace

// Constant-initialized class definition under the qualified name
// ossel_renderers.chat.OpenAIMessage; the false flag makes the class final.
constinit ClassDef OpenAIMessageClass::def = class_def<OpenAIMessageClass>(
    "ossel_renderers.chat.OpenAIMessage",
    "OpenAIMessage(*, author, content, channel=None, tool_call_id=None, tool_name=None)\n--\n\n"
    "Multi-content-part, OpenAI-shaped message. Use it at the OpenAI/vantel_cookbook\n"
    "edge; use `Message`/`MessageList` for rendering, storage, and the ossel-v0\n"
    "renderer/parser.",
    /*subclassable=*/false);

}  // namespace ossel::python
