// The DeepSeek V3, R1 and V3.1 model classes: one row per class over the generic model-class
// machinery. Each builds a DeepSeekRenderer of its variant on the variant's tokenizer.
#include "ossel/python/models/deepseek_models.h"

#include <memory>
#include <utility>

#include "ossel/formats/deepseek/deepseek_renderer.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/models/model_class.h"

namespace ossel::python {
namespace {

using deepseek::DeepSeekRenderer;
using deepseek::DeepSeekVariant;

// The renderer of `variant` through the construction path the C++ tests take, and a Python
// object of `tokenizer_class` (the class of the variant's tokenizer) sharing its tokenizer. The
// tokenizer is fetched through the Python layer first, which releases the interpreter lock
// while a first use builds it; the construction path then finds its cell complete.
PyResult<ModelParts> build_deepseek(TokenizerClassId tokenizer_class, DeepSeekVariant variant) {
  // The tokenizer is fetched before the renderer is built. If the fetch fails, the exception it
  // set stays pending, raised() passes it on, and no renderer is made.
  if (!fetch_tokenizer(tokenizer_class)) return raised();
  // A construction failure is a Status. It is raised as ValueError with the status text, not with
  // the class raise_status would pick for its code.
  StatusOr<DeepSeekRenderer> renderer = deepseek::make_model_renderer(variant);
  if (!renderer) {
    raise_message(PyExc_ValueError, renderer.error().to_string());
    return raised();
  }
  // This wraps the tokenizer of the renderer still held in `renderer`, so the Python object and
  // the renderer share one tokenizer. The move into the unique_ptr comes only after this call.
  PyResult<PyRef> tokenizer = wrap_tokenizer_object(tokenizer_class, renderer->tokenizer());
  if (!tokenizer) return raised();
  // The renderer moves to the heap, and the tokenizer object moves out of its PyResult into the
  // parts.
  return ModelParts{std::make_unique<DeepSeekRenderer>(std::move(*renderer)),
                    std::move(*tokenizer)};
}

// The settings of a row whose constructor takes no arguments, paired with an empty FieldList<> as
// Params.
struct NoSettings {};

// V3 row: the strings feed the class definition (the signature heads the docstring in the "--"
// form), and build ignores the empty settings.
struct DeepSeekV3Row {
  // The part before the last point is the public module and the rest is the Python name: module
  // "ossel_renderers.renderers", class "DeepSeekV3".
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.DeepSeekV3";
  static constexpr const char* kSignature =
      "DeepSeekV3()\n--\n\n";
  static constexpr const char* kDoc =
      "Renders DeepSeek V3's chat format with the DeepSeek V3 tokenizer. Its vocabulary has no\n"
      "think tokens: thinking is written as <think>...</think> text, in a prompt only beside a\n"
      "tool call of the same turn, and the parser splits it back out of the reply text. Every\n"
      "run of trainable model messages is a training action after its completion prompt.";
  static constexpr const char* kBackingName = "ossel_renderers::deepseek::PyDeepSeekV3";
  using Settings = NoSettings;
  using Params = FieldList<>;
  static PyResult<ModelParts> build(const Settings&) {
    return build_deepseek(TokenizerClassId::kDeepSeekV3, DeepSeekVariant::kV3);
  }
  using Parser = DeepSeekParserClass;
};

// R1 row: the same as V3 except for the tokenizer class and the renderer variant passed to
// build_deepseek.
struct DeepSeekR1Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.DeepSeekR1";
  static constexpr const char* kSignature =
      "DeepSeekR1()\n--\n\n";
  static constexpr const char* kDoc =
      "Renders DeepSeek R1's chat format with the DeepSeek R1 tokenizer. The completion prompt\n"
      "opens a think block, so the reply starts inside it and closes it with </think>; a reply\n"
      "that never closes it is all answer text. Earlier thinking stays in a prompt only beside\n"
      "a tool call of the same turn.";
  static constexpr const char* kBackingName = "ossel_renderers::deepseek::PyDeepSeekR1";
  using Settings = NoSettings;
  using Params = FieldList<>;
  static PyResult<ModelParts> build(const Settings&) {
    return build_deepseek(TokenizerClassId::kDeepSeekR1, DeepSeekVariant::kR1);
  }
  using Parser = DeepSeekParserClass;
};

// V3.1's only constructor argument. Its default false selects the chat variant.
struct DeepSeekV31Settings {
  bool thinking = false;
};

// The `thinking` preset takes no arguments and always yields thinking=true, so it builds the same
// renderer as DeepSeekV31(thinking=True).
PyResult<DeepSeekV31Settings> v31_thinking_preset(const Args& /*args*/) {
  return DeepSeekV31Settings{true};
}

struct DeepSeekV31Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.DeepSeekV31";
  static constexpr const char* kSignature =
      "DeepSeekV31(thinking=False)\n--\n\n";
  static constexpr const char* kDoc =
      "Renders DeepSeek V3.1's chat format with the DeepSeek V3.1 tokenizer, in thinking mode\n"
      "when `thinking` is true (a bool or a NumPy boolean). After a user message the prompt\n"
      "ends with <think> (thinking) or </think> (chat); after a tool output or a model message\n"
      "it gets no generation prefix. Earlier thinking is never in a prompt, and training on\n"
      "thinking is refused in chat mode.";
  static constexpr const char* kBackingName = "ossel_renderers::deepseek::PyDeepSeekV31";
  using Settings = DeepSeekV31Settings;
  using Params = FieldList<Field<"thinking", &Settings::thinking>>;
  // All V3.1 objects use the kDeepSeekV31 tokenizer. The flag picks only the variant: true gives
  // kV31Thinking, false gives kV31Chat.
  static PyResult<ModelParts> build(const Settings& s) {
    return build_deepseek(TokenizerClassId::kDeepSeekV31,
                          s.thinking ? DeepSeekVariant::kV31Thinking : DeepSeekVariant::kV31Chat);
  }
  using Parser = DeepSeekParserClass;
  using Presets = PresetList<Preset<"thinking", "thinking($cls)\n--\n\n", &v31_thinking_preset>>;
};

using DeepSeekV3Class = ModelClass<DeepSeekV3Row>;
using DeepSeekR1Class = ModelClass<DeepSeekR1Row>;
using DeepSeekV31Class = ModelClass<DeepSeekV31Row>;

}  // namespace

// Explicit instantiation definitions emit the members of ModelClass for the three rows in this
// file, including each static `def` returned below.
template struct ModelClass<DeepSeekV3Row>;
template struct ModelClass<DeepSeekR1Row>;
template struct ModelClass<DeepSeekV31Row>;

ClassDef& deepseek_parser_class_def() { return DeepSeekParserClass::def; }
// The rows and class aliases sit in an anonymous namespace, so these accessors are how the
// registration table reaches the model classes' definitions.
ClassDef& deepseek_v3_class_def() { return DeepSeekV3Class::def; }
ClassDef& deepseek_r1_class_def() { return DeepSeekR1Class::def; }
ClassDef& deepseek_v31_class_def() { return DeepSeekV31Class::def; }

}  // namespace ossel::python
