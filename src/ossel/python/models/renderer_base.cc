// `_RendererBase`: the members every model class shares, and the completion body that the
// OSSELv0 renderer reuses with a thinking effort.
#include "ossel/python/models/renderer_base.h"

#include <utility>

#include "ossel/chat/validation.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/core/stub_records.h"
#include "ossel/python/spans/coerce.h"
#include "ossel/python/spans/span_classes.h"

namespace ossel::python {
namespace {

using Self = Object<RendererBaseClass>;

// Raises ValueError with the RenderError's text. render_for_sft returns this PyRef directly as the
// method's failure value.
PyRef raise_render_error(const RenderError& error) {
  return PyRef::steal(raise_message(PyExc_ValueError, error.to_string()));
}

// The conversation argument, coerced and validated (the tool-call rules).
PyResult<std::vector<Message>> conversation_arg(const Args& args) {
  // args[0] is the one required `messages` argument. It may be a MessageList or a list of Message
  // or OpenAIMessage.
  PyResult<std::vector<Message>> messages = coerce_message_list(args[0]);
  if (!messages) return raised();
  // Validation runs on the coerced messages. A rule violation becomes a ValueError with the
  // RenderError text, the same form as a render failure.
  if (auto valid = validate_messages(*messages); !valid) {
    raise_render_error(valid.error());
    return raised();
  }
  return messages;
}

// The prompt rendered by `render` (the spans of a completion render) and a parser object primed
// with `prompt`.
template <class Render>
PyResult<std::pair<std::vector<Span>, PyRef>> completion(const PyRenderer& state,
                                                         std::span<const Message> prompt,
                                                         Render&& render) {
  // The prompt is rendered before any parser is made, so a render failure raises without creating
  // a parser object.
  RenderResult<std::vector<Span>> spans = render();
  if (!spans) {
    raise_render_error(spans.error());
    return raised();
  }
  // The parser is primed with the same messages that were rendered, so it reads the reply from
  // where that prompt ended.
  ParserResult parser = state.renderer->parser_for_prompt(prompt);
  if (!parser) {
    raise_render_error(parser.error());
    return raised();
  }
  // make_parser is the family's ParserFactory and convert_parse_error its converter, so each
  // family's parser raises its own exception class (OSSELv0's v0 ParseError, for example).
  PyRef parser_object = state.make_parser(std::move(*parser), state.convert_parse_error);
  if (!parser_object) return raised();
  return std::pair(std::move(*spans), std::move(parser_object));
}

// The result is null when any step fails, including an earlier failure in `completion`, which is
// passed in as an unset result.
PyRef completion_tuple(PyResult<std::pair<std::vector<Span>, PyRef>>&& result) {
  if (!result) return {};
  PyRef spans = token_spans_to_py(std::move(result->first));
  if (!spans) return {};
  // PyTuple_Pack takes its own references to both items, so the locals may release theirs
  // afterwards.
  return PyRef::steal(PyTuple_Pack(2, spans.get(), result->second.get()));
}

// render_for_sft and render_for_completion share this single `messages` parameter list.
constexpr std::string_view kMessagesParams[] = {"messages"};
constexpr ArgSpec kSftSpec{.class_name = "_RendererBase",
                           .function = "render_for_sft",
                           .positional = kMessagesParams,
                           .required = 1};
constexpr ArgSpec kCompletionSpec{.class_name = "_RendererBase",
                                  .function = "render_for_completion",
                                  .positional = kMessagesParams,
                                  .required = 1};

PyRef render_for_sft(Self& self, const Args& args) {
  PyResult<std::vector<Message>> messages = conversation_arg(args);
  if (!messages) return {};
  // The renderer decides how many examples a conversation yields.
  RenderResult<std::vector<TrainingExample>> examples =
      self.value.renderer->render_for_sft(*messages);
  if (!examples) return raise_render_error(examples.error());
  // The input conversation is released before the Python objects for the examples are built.
  messages->clear();
  // list_of builds a list of examples->size() items, filling item i from the lambda. Each example
  // is moved out, so `examples` is not read again.
  return list_of(examples->size(), [&](std::size_t i) {
    return training_example_to_py(std::move((*examples)[i]));
  });
}

PyRef render_for_completion(Self& self, const Args& args) {
  PyResult<std::vector<Message>> messages = conversation_arg(args);
  if (!messages) return {};
  const ChatRenderer& renderer = *self.value.renderer;
  // `*messages` is both what the lambda renders and the prompt the parser is primed with; the two
  // must be the same conversation.
  return completion_tuple(completion(self.value, *messages,
                                     [&] { return renderer.render_for_completion(*messages); }));
}

PyRef stop(Self& self) { return stop_condition_to_py(self.value.renderer->stop()); }

PyRef get_tokenizer(Self& self) { return self.value.tokenizer; }

// Every method here uses Borrow::kShared, unlike the parser's exclusive borrow: rendering only
// reads the renderer.
const PyMethodDef kMethods[] = {
    {"render_for_completion",
     as_method(&method_fastcall<RendererBaseClass, Borrow::kShared, kCompletionSpec,
                                &render_for_completion>),
     METH_FASTCALL | METH_KEYWORDS,
     "render_for_completion($self, messages)\n--\n\n"
     "The inference prompt of `messages` (a MessageList, or a list of Message or of\n"
     "OpenAIMessage) and a parser for the reply: returns (list of TokenSpan, parser).\n"
     "The prompt ends with the format's generation prefix, which may open a think block;\n"
     "hand the parser's `parse_tokens` exactly the ids sampled after the prompt."},
    {"render_for_sft",
     as_method(
         &method_fastcall<RendererBaseClass, Borrow::kShared, kSftSpec, &render_for_sft>),
     METH_FASTCALL | METH_KEYWORDS,
     "render_for_sft($self, messages)\n--\n\n"
     "Training examples of `messages` (a MessageList, or a list of Message or of\n"
     "OpenAIMessage): returns a list of TrainingExample, each holding its token spans and\n"
     "one loss weight per token (not shifted). Which model turns are trained, and how\n"
     "many examples a conversation gives, is the format's rule."},
    {"stop", as_method(&method_noargs<RendererBaseClass, Borrow::kShared, &stop>), METH_NOARGS,
     "stop($self)\n--\n\n"
     "The stop condition of the format: a list of token ids (or a str, a list of str, or\n"
     "None) at which sampling ends."},
};
// The tokenizer attribute is read-only; it returns the stored tokenizer object.
const PyGetSetDef kGetSet[] = {
    {"tokenizer", &getter<RendererBaseClass, &get_tokenizer>, nullptr, nullptr, nullptr},
};
const MethodBlock kBlock{.methods = kMethods, .getset = kGetSet};
const BlockRegistration kRegister(RendererBaseClass::def, kBlock);

// ------------------------------------------------------------------------ type-stub records

StubAnnotation messages_annotation() {
  // The second argument lists the modules the annotation's names come from.
  return stub_text(
      "collections.abc.Sequence[chat.Message] | collections.abc.Sequence[chat.OpenAIMessage] | "
      "chat.MessageList",
      {"collections.abc", "ossel_renderers.chat"});
}
StubAnnotation completion_annotation() {
  return stub_text("tuple[list[chat.TokenSpan], renderer.Parser]",
                   {"ossel_renderers.chat", "ossel_renderers.renderer"});
}
StubAnnotation sft_annotation() {
  return stub_list(stub_class_of<TrainingExampleClass>(), StubForm::kOutput);
}
StubAnnotation stop_annotation() { return stub_text("list[int] | list[str] | str | None", {}); }
StubAnnotation tokenizer_annotation() {
  return stub_text("tokenizers.Tokenizer", {"ossel_renderers.tokenizers"});
}

StubClass class_record() {
  return {.module = std::string(RendererBaseClass::def.module_name()),
          .name = std::string(RendererBaseClass::def.name()),
          .doc = stub_doc(RendererBaseClass::def.doc),
          .subclassable = true,
          .identity = &stub_identity_of<RendererBaseClass>};
}
// The stub methods refer to kMethods and kGetSet by index: 0 is render_for_completion, 1 is
// render_for_sft and 2 is stop. Reordering kMethods means updating these indices.
StubMethodBlock block_record() {
  return {.identity = &stub_identity_of<RendererBaseClass>,
          .getters = {stub_member(kGetSet[0], &tokenizer_annotation)},
          .methods = {stub_method(kMethods[0], {stub_parameter("messages", &messages_annotation)},
                                  &completion_annotation),
                      stub_method(kMethods[1], {stub_parameter("messages", &messages_annotation)},
                                  &sft_annotation),
                      stub_method(kMethods[2], {}, &stop_annotation)},
          .source_file = "renderer",
          .source_line = __LINE__};
}
const StubClassLink kStubClass(&class_record);
const StubBlockLink kStubBlock(&block_record);

}  // namespace

// Takes Message values that are already coerced, so it only validates. It then shares `completion`
// with render_for_completion, with a render that passes the thinking effort.
PyResult<std::pair<std::vector<Span>, PyRef>> PyRenderer::render_completion_with_effort(
    std::span<const Message> messages, double effort) const {
  // The same tool-call validation as conversation_arg, raised as a ValueError in the same form.
  if (auto valid = validate_messages(messages); !valid) {
    raise_render_error(valid.error());
    return raised();
  }
  return completion(*this, messages, [&] {
    return renderer->render_for_completion_with_effort(messages, effort);
  });
}

PyRef stop_condition_to_py(const StopCondition& stop) {
  // std::visit covers the four StopCondition alternatives, and each branch returns. For example,
  // TokenIds becomes a list of int and None becomes Py_None.
  return std::visit(
      [](const auto& value) -> PyRef {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, StopCondition::TokenIds>) return to_py(value.ids);
        if constexpr (std::is_same_v<V, StopCondition::Text>) return to_py(value.text);
        if constexpr (std::is_same_v<V, StopCondition::Texts>) return to_py(value.texts);
        // Py_None is borrowed, not stolen, because the function does not own a reference to it.
        if constexpr (std::is_same_v<V, StopCondition::None>) return PyRef::borrow(Py_None);
      },
      stop.value);
}

// Each span is moved into its TokenSpan object, so `spans` is consumed.
PyRef token_spans_to_py(std::vector<Span>&& spans) {
  return list_of(spans.size(),
                 [&](std::size_t i) { return token_span_to_py(std::move(spans[i])); });
}

// Subclassable, because every public model renderer derives from it.
constinit ClassDef RendererBaseClass::def = class_def<RendererBaseClass>(
    "ossel_renderers._ossel_renderers._RendererBase",
    "Private Python base that owns the common renderer surface.\n\n"
    "Every public model renderer subclasses this type directly. Model variants therefore share\n"
    "implementation without claiming that one public model is a subtype of another.",
    /*subclassable=*/true);

}  // namespace ossel::python
