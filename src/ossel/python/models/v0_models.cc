// ossel_renderers.v0.Renderer and ossel_renderers.v0.Parser: the OSSELv0 renderer over any
// Tokenizer object, with the audio and image tokenizers of the format fixed, on the generic
// `_RendererBase` / `_ParserBase` state. Rendering and parsing are the bases' own; this file adds
// the constructor, the thinking-effort completion and the pickling through the Python package.
#include "ossel/python/models/v0_models.h"

#include <memory>
#include <utility>

#include "ossel/formats/v0/v0_renderer.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/models/parser_base.h"
#include "ossel/python/models/renderer_base.h"
#include "ossel/python/models/tokenizer_classes.h"
#include "ossel/python/spans/coerce.h"

namespace ossel::python {
namespace {

struct V0ParserRow {
  static constexpr const char* kQualifiedName = "ossel_renderers.v0.Parser";
  static constexpr const char* kBackingName = "ossel_renderers::v0::PyV0Parser";
};
using V0ParserClass = ParserClass<V0ParserRow>;

// The renderer class: the `_RendererBase` state and nothing more.
struct V0RendererClass {
  struct Empty {};
  using Value = Empty;
  using Base = RendererBaseClass;
  static constexpr bool kThreadBound = true;
  static constexpr const char* kBackingName = "ossel_renderers::v0::PyV0Renderer";
  static constexpr std::string_view kName = "Renderer";
  static ClassDef def;
};

using Self = Object<V0RendererClass>;

const PyRenderer& renderer_of(Self& self) {
  return static_cast<Object<RendererBaseClass>&>(self).value;
}

// Renderer(tokenizer): the very Tokenizer object is kept; its tokenizer value is shared with the
// OSSELv0 renderer, which gets the format's audio and image tokenizers.
constexpr std::string_view kNewParams[] = {"tokenizer"};
constexpr ArgSpec kNewSpec{
    .class_name = "Renderer", .function = "__new__", .positional = kNewParams, .required = 1};

PyRef construct(PyTypeObject* type, const Args& args) {
  PyResult<SharedTokenizer> tokenizer = tokenizer_from_py(args[0]);
  if (!tokenizer) {
    add_argument_note(args.name(0));
    return {};
  }
  auto renderer = std::make_unique<V0Renderer>(v0::make_model_renderer(std::move(*tokenizer)));
  return create_object<V0RendererClass>(
      type, V0RendererClass::Empty{},
      PyRenderer::make(std::move(renderer), PyRef::borrow(args[0]), &v0_parse_error_to_py,
                       &V0ParserClass::create));
}

constexpr std::string_view kEffortParams[] = {"messages", "effort"};
constexpr ArgSpec kEffortSpec{.class_name = "Renderer",
                              .function = "render_for_completion_with_effort",
                              .positional = kEffortParams,
                              .required = 2};

// The conversation is coerced before the effort is converted; a float is taken as it is, any
// other object through the interpreter's float conversion.
PyRef render_for_completion_with_effort(Self& self, const Args& args) {
  PyResult<std::vector<Message>> messages = coerce_message_list(args[0]);
  if (!messages) return {};
  PyResult<double> effort = arg<double>(args, 1);
  if (!effort) return {};
  auto rendered = renderer_of(self).render_completion_with_effort(*messages, *effort);
  if (!rendered) return {};
  PyRef spans = token_spans_to_py(std::move(rendered->first));
  if (!spans) return {};
  return PyRef::steal(PyTuple_Pack(2, spans.get(), rendered->second.get()));
}

// (ossel_renderers.v0._restore_renderer, ()); the function is looked up on every call, so a
// reloaded package is honoured. Runs on any thread (renderer_reduce_method).
PyRef reduce(Self& /*self*/) {
  PyRef module = PyRef::steal(PyImport_ImportModule("ossel_renderers.v0"));
  if (!module) return {};
  PyRef restore = PyRef::steal(PyObject_GetAttrString(module.get(), "_restore_renderer"));
  if (!restore) return {};
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  if (!no_args) return {};
  return PyRef::steal(PyTuple_Pack(2, restore.get(), no_args.get()));
}

const PyMethodDef kMethods[] = {
    {"render_for_completion_with_effort",
     as_method(&method_fastcall<V0RendererClass, Borrow::kShared, kEffortSpec,
                                &render_for_completion_with_effort>),
     METH_FASTCALL | METH_KEYWORDS,
     "render_for_completion_with_effort($self, messages, effort)\n--\n\n"
     "Render an inference prompt with a system-authored `ThinkingEffort` message\n"
     "(`effort` a float in `[0, 1]`) inserted before the first non-system message;\n"
     "the messages must not already contain a `ThinkingEffort`."},
    renderer_reduce_method<V0RendererClass, &reduce>(),
};
const PyType_Slot kSlots[] = {
    {Py_tp_new, as_slot(&constructor<kNewSpec, &construct>)},
};
const MethodBlock kBlock{.methods = kMethods, .slots = kSlots};
const BlockRegistration kRegister(V0RendererClass::def, kBlock);

}  // namespace

constinit ClassDef V0RendererClass::def = class_def<V0RendererClass>(
    "ossel_renderers.v0.Renderer",
    "Renderer(tokenizer)\n--\n\n"
    "Renders the OSSELv0 multimodal chat format with `tokenizer` (any `Tokenizer`; the\n"
    "format's control tokens are those of `O200kBaseChatTokenizer`, and with another\n"
    "vocabulary rendering fails on the first one missing). Images become black-padded\n"
    "patch placeholders (40 pixels, an extra column), user audio dmel features at 16 kHz;\n"
    "audio from any other author is refused. Every model turn of a conversation is\n"
    "trained in `render_for_sft`; the completion prompt has no generation prefix and its\n"
    "parser raises `ossel_renderers.v0.ParseError`. Pickling keeps no tokenizer: a\n"
    "pickled renderer comes back over a new `O200kBaseChatTokenizer`.",
    /*subclassable=*/false);

ClassDef& v0_renderer_class_def() { return V0RendererClass::def; }
ClassDef& v0_parser_class_def() { return V0ParserClass::def; }

}  // namespace ossel::python
