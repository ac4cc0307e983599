// The GLM model classes: one row per version over the generic model-class machinery. The
// version's rules row decides the accepted effort words, their refusal text and the effort
// index handed to the renderer.
#include "ossel/python/models/glm_models.h"

#include <memory>
#include <string>
#include <utility>

#include "ossel/base/debug_text.h"
#include "ossel/base/panic.h"
#include "ossel/formats/glm/glm_format.h"
#include "ossel/formats/glm/glm_renderer.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/models/model_class.h"

namespace ossel::python {
namespace {

// Unlike the DeepSeek family, the parser row is local to this file and reached only through
// glm_parser_class_def.
struct GlmParserRow {
  static constexpr const char* kQualifiedName = "ossel_renderers._ossel_renderers._GlmParser";
  static constexpr const char* kBackingName = "ossel_renderers::glm::PyGlmParser";
};
using GlmParserClass = ParserClass<GlmParserRow>;

// The defaults "max" and true are what an omitted argument means. The signature shows
// reasoning_effort as "...".
struct GlmSettings {
  std::string reasoning_effort = "max";
  bool clear_thinking = true;
};

// The GLM renderer of `version` for accepted `settings` by the family's one construction path,
// with its tokenizer in a new GlmTokenizer object.
PyResult<ModelParts> build_glm_renderer(glm::GlmVersion version, const GlmSettings& settings) {
  // effort_index looks the word up in the version's rules and gives nullopt for a word that
  // version does not take.
  const std::optional<std::size_t> effort =
      glm::effort_index(glm::rules_of(version), settings.reasoning_effort);
  // The row's check runs the same lookup with the same rules_of(Version). A nullopt here therefore
  // means build was reached with settings that lookup would have refused, and it ends in a panic
  // instead of an exception.
  if (!effort.has_value()) panic("GLM effort word checked before the renderer is built");
  // Every version uses the kGlm tokenizer class. The renderer is constructed by the callable that
  // model_parts runs, which gets the version, the effort index and clear_thinking.
  return model_parts(TokenizerClassId::kGlm, [&] {
    return glm::make_model_renderer(version, *effort, settings.clear_thinking);
  });
}

// One preset function per effort word, fixed at compile time: glm_effort_preset<"high"> with no
// arguments yields {"high", true}.
template <FixedString Effort>
PyResult<GlmSettings> glm_effort_preset(const Args& args) {
  // The preset's first positional argument is clear_thinking, true when absent. A conversion
  // failure returns the pending exception.
  PyResult<bool> clear_thinking = arg_or<bool>(args, 0, true);
  if (!clear_thinking) return raised();
  return GlmSettings{std::string(Effort.view()), *clear_thinking};
}

// Takes no arguments: effort "max" with clear_thinking off, so earlier reasoning is not cleared.
PyResult<GlmSettings> glm_preserve_thinking_history(const Args& /*args*/) {
  return GlmSettings{"max", false};
}

using HighPreset = Preset<"high", "high($cls, clear_thinking=True)\n--\n\n",
                          &glm_effort_preset<"high">, "clear_thinking">;
using LowPreset = Preset<"low", "low($cls, clear_thinking=True)\n--\n\n",
                         &glm_effort_preset<"low">, "clear_thinking">;
using PreserveThinkingHistoryPreset =
    Preset<"preserve_thinking_history", "preserve_thinking_history($cls)\n--\n\n",
           &glm_preserve_thinking_history>;

// One row per version: its class name, text signature, own docstring text, backing name and
// presets.
template <glm::GlmVersion Version, FixedString QualifiedName, FixedString Signature,
          FixedString Doc, FixedString BackingName, class PresetRows>
struct GlmRow {
  // The FixedString parameters hold the text, and .data exposes it as the const char* fields the
  // model-class machinery reads.
  static constexpr const char* kQualifiedName = QualifiedName.data;
  static constexpr const char* kSignature = Signature.data;
  static constexpr const char* kDoc = Doc.data;
  static constexpr const char* kBackingName = BackingName.data;
  using Settings = GlmSettings;
  using Params = FieldList<Field<"reasoning_effort", &Settings::reasoning_effort>,
                           Field<"clear_thinking", &Settings::clear_thinking>>;
  // Both arguments are converted (clear_thinking included) before the effort is compared.
  static PyResult<void> check(const Settings& s) {
    // The accepted words come from the version's rules, not from this row. Per the docstrings,
    // Glm52 refuses "low" while Glm53 and Glm53Flash take it.
    const glm::GlmRules& rules = glm::rules_of(Version);
    if (glm::effort_index(rules, s.reasoning_effort).has_value()) return {};
    // The refusal is the version's effort_refusal text followed by the quoted word, for example
    // that text then "low" for a Glm52.
    return refuse_value(std::string(rules.effort_refusal) + debug_text::quoted(s.reasoning_effort));
  }
  // Every version goes through build_glm_renderer; only the Version parameter differs.
  static PyResult<ModelParts> build(const Settings& s) { return build_glm_renderer(Version, s); }
  using Parser = GlmParserClass;
  using Presets = PresetRows;
};

// What the three docstrings share after their first sentence.
#define OSSEL_GLM_DOC_TAIL                                                                    \
  "`reasoning_effort` picks the effort line of the system turn (default \"max\"). With\n"     \
  "`clear_thinking` (the default) model turns before the last user turn lose their\n"        \
  "reasoning, for completion and training alike. Training gives one example for the whole\n" \
  "conversation: a model turn's reasoning, answer and calls weigh its messages' largest\n"    \
  "training weights, and the token after the turn its closing weight."

using Glm52Row =
    GlmRow<glm::GlmVersion::kGlm52, "ossel_renderers.renderers.Glm52",
           "Glm52(reasoning_effort=..., clear_thinking=True)\n--\n\n",
           "Renders GLM-5.2's chat format with the GLM tokenizer (efforts \"high\" and\n"
           "\"max\"); an image or audio in a user, system or tool turn becomes a reminder text.\n"
           OSSEL_GLM_DOC_TAIL,
           "ossel_renderers::glm::PyGlmRenderer",
           PresetList<HighPreset, PreserveThinkingHistoryPreset>>;
using Glm53Row =
    GlmRow<glm::GlmVersion::kGlm53, "ossel_renderers.renderers.Glm53",
           "Glm53(reasoning_effort=..., clear_thinking=True)\n--\n\n",
           "Renders GLM-5.3's chat format with the GLM tokenizer (efforts \"low\", \"high\" and\n"
           "\"max\"); an image or audio in a user, system or tool turn becomes a reminder text.\n"
           OSSEL_GLM_DOC_TAIL,
           "ossel_renderers::glm::PyGlm53",
           PresetList<HighPreset, PreserveThinkingHistoryPreset, LowPreset>>;
using Glm53FlashRow =
    GlmRow<glm::GlmVersion::kGlm53Flash, "ossel_renderers.renderers.Glm53Flash",
           "Glm53Flash(reasoning_effort=..., clear_thinking=True)\n--\n\n",
           "Renders GLM-5.3-Flash's chat format with the GLM tokenizer (efforts \"low\", \"high\"\n"
           "and \"max\"); an image or audio in a conversation is refused with a ValueError.\n"
           OSSEL_GLM_DOC_TAIL,
           "ossel_renderers::glm::PyGlm53Flash",
           PresetList<HighPreset, PreserveThinkingHistoryPreset, LowPreset>>;

#undef OSSEL_GLM_DOC_TAIL

}  // namespace

// Each row's preset list matches the efforts its docstring names: Glm52 has no LowPreset.
template struct ModelClass<Glm52Row>;
template struct ModelClass<Glm53Row>;
template struct ModelClass<Glm53FlashRow>;

// The rows sit in an anonymous namespace, so these accessors are the way the registration table
// reaches the four definitions.
ClassDef& glm_parser_class_def() { return GlmParserClass::def; }
ClassDef& glm52_class_def() { return ModelClass<Glm52Row>::def; }
ClassDef& glm53_class_def() { return ModelClass<Glm53Row>::def; }
ClassDef& glm53_flash_class_def() { return ModelClass<Glm53FlashRow>::def; }

}  // namespace ossel::python
