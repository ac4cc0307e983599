// The DeepSeek V3, R1 and V3.1 model classes: one row per class over the generic model-class
// machinery. Each builds a DeepSeekRenderer of its variant on the variant's tokenizer.
#include "ossel/python/models/deepseek_models.h"

#include <memory>
#include <utility>

#include "ossel/formats/deepseek/deepseek_renderer.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/models/model_class.h"

namespace ossel::python {
namespace {

using deepseek::DeepSeekRenderer;
using deepseek::DeepSeekVariant;

// The renderer of `variant` on the tokenizer of `tokenizer_class`, and the Python tokenizer
// object sharing its tokenizer.
PyResult<ModelParts> build_deepseek(TokenizerClassId tokenizer_class, DeepSeekVariant variant) {
  PyResult<ModelTokenizer> tokenizer = model_tokenizer(tokenizer_class);
  if (!tokenizer) return raised();
  return ModelParts{std::make_unique<DeepSeekRenderer>(std::move(tokenizer->shared), variant),
                    std::move(tokenizer->object)};
}

struct NoSettings {};

struct DeepSeekV3Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.DeepSeekV3";
  static constexpr const char* kSignature =
      "DeepSeekV3()\n--\n\n"
      "Renderer of the DeepSeek V3 chat format. Its vocabulary has no think tokens: thinking is "
      "written as <think>...</think> text, and only beside a tool call in earlier turns.";
  static constexpr const char* kBackingName = "ossel_renderers::deepseek::PyDeepSeekV3";
  using Settings = NoSettings;
  using Params = FieldList<>;
  static PyResult<ModelParts> build(const Settings&) {
    return build_deepseek(TokenizerClassId::kDeepSeekV3, DeepSeekVariant::kV3);
  }
  using Parser = DeepSeekParserClass;
};

struct DeepSeekR1Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.DeepSeekR1";
  static constexpr const char* kSignature =
      "DeepSeekR1()\n--\n\n"
      "Renderer of the DeepSeek R1 chat format. Prompts end with an opened <think> block, so a "
      "completion starts in thinking; thinking still open at end_of_sentence is the answer.";
  static constexpr const char* kBackingName = "ossel_renderers::deepseek::PyDeepSeekR1";
  using Settings = NoSettings;
  using Params = FieldList<>;
  static PyResult<ModelParts> build(const Settings&) {
    return build_deepseek(TokenizerClassId::kDeepSeekR1, DeepSeekVariant::kR1);
  }
  using Parser = DeepSeekParserClass;
};

struct DeepSeekV31Settings {
  bool thinking = false;
};

PyResult<DeepSeekV31Settings> v31_thinking_preset(const Args& /*args*/) {
  return DeepSeekV31Settings{true};
}

struct DeepSeekV31Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.DeepSeekV31";
  static constexpr const char* kSignature =
      "DeepSeekV31(thinking=False)\n--\n\n"
      "Renderer of the DeepSeek V3.1 chat format, in thinking mode when `thinking` is true. "
      "Prompts that end after a tool output or a model message get no generation prefix; "
      "training on thinking is refused in chat mode.";
  static constexpr const char* kBackingName = "ossel_renderers::deepseek::PyDeepSeekV31";
  using Settings = DeepSeekV31Settings;
  using Params = FieldList<Field<"thinking", &Settings::thinking>>;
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

template struct ModelClass<DeepSeekV3Row>;
template struct ModelClass<DeepSeekR1Row>;
template struct ModelClass<DeepSeekV31Row>;

ClassDef& deepseek_parser_class_def() { return DeepSeekParserClass::def; }
ClassDef& deepseek_v3_class_def() { return DeepSeekV3Class::def; }
ClassDef& deepseek_r1_class_def() { return DeepSeekR1Class::def; }
ClassDef& deepseek_v31_class_def() { return DeepSeekV31Class::def; }

}  // namespace ossel::python
