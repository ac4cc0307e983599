// The Kimi model classes: one row per class (constructor flags and defaults, the renderer they
// build on the Kimi K2 thinking or K2.5 vocabulary, presets) over the generic model-class
// machinery, and the parser class their completion renders hand out.
#include "ossel/python/models/kimi_models.h"

#include <memory>
#include <utility>

#include "ossel/formats/kimi/kimi_renderer.h"
#include "ossel/python/models/model_class.h"

namespace ossel::python {
namespace {

// The parser row both model rows name through `using Parser`, so the completion renders of KimiK2
// and KimiK25 hand out objects of this one parser class.
struct KimiParserRow {
  static constexpr const char* kQualifiedName = "ossel_renderers._ossel_renderers._KimiParser";
  static constexpr const char* kBackingName = "ossel_renderers::kimi::PyKimiParser";
};
using KimiParser = ParserClass<KimiParserRow>;

// -------------------------------------------------------------------------------------- K2

struct KimiK2Settings {
  // This initialiser is the constructor's default for the parameter, and `__reduce__` converts the
  // kept value back, so an unpickled object gets the same flag.
  bool strip_thinking_from_history = true;
};

// The preset lists no parameters, so its arguments are ignored; it returns stripping turned off,
// and the class it was invoked on is then called positionally, as KimiK2(False).
PyResult<KimiK2Settings> kimi_k2_preserve_thinking_history(const Args& /*args*/) {
  return KimiK2Settings{false};
}

struct KimiK2Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.KimiK2";
  static constexpr const char* kSignature = "KimiK2(strip_thinking_from_history=True)\n--\n\n";
  static constexpr const char* kDoc =
      "Renders Kimi K2's chat format with the Kimi K2 thinking tokenizer (no images). A\n"
      "conversation without a system turn first gets Kimi's default system message. Every\n"
      "model turn carries a think block; with `strip_thinking_from_history` (the default)\n"
      "the last answer and the model turns before it lose their thinking, tool-calling turns\n"
      "after it keep theirs. A tool call is written under its tool-call id only (the parser\n"
      "reads the tool's name back from ids \"functions.NAME:N\"), so calls and tool results\n"
      "need ids. Training trains the last run of model messages, and nothing when the\n"
      "conversation does not end with the model.";
  static constexpr const char* kBackingName = "ossel_renderers::kimi::PyKimiRenderer";
  using Settings = KimiK2Settings;
  using Params =
      FieldList<Field<"strip_thinking_from_history", &Settings::strip_thinking_from_history>>;
  // model_parts runs the lambda at once with the interpreter lock released, so capturing `s` by
  // reference is enough; a failed renderer build becomes a ValueError carrying its Status text.
  static PyResult<ModelParts> build(const Settings& s) {
    return model_parts(TokenizerClassId::kKimiK2Thinking,
                       [&] { return kimi::make_k2_renderer(s.strip_thinking_from_history); });
  }
  using Parser = KimiParser;
  using Presets = PresetList<Preset<"preserve_thinking_history",
                                    "preserve_thinking_history($cls)\n--\n\n",
                                    &kimi_k2_preserve_thinking_history>>;
};

// ------------------------------------------------------------------------------------- K2.5

struct KimiK25Settings {
  bool support_thinking = true;
  bool strip_thinking_from_history = true;
};

// Each instantiation fixes both flags at compile time and ignores its arguments. For example,
// kimi_k25_preset<false, true> yields support_thinking=False and strip_thinking_from_history=True,
// so disable_thinking ends up calling KimiK25(False, True).
template <bool SupportThinking, bool StripThinkingFromHistory>
PyResult<KimiK25Settings> kimi_k25_preset(const Args& /*args*/) {
  return KimiK25Settings{SupportThinking, StripThinkingFromHistory};
}

struct KimiK25Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.KimiK25";
  static constexpr const char* kSignature =
      "KimiK25(support_thinking=True, strip_thinking_from_history=True)\n--\n\n";
  static constexpr const char* kDoc =
      "Renders Kimi K2.5's chat format with the Kimi K2.5 tokenizer; images are supported.\n"
      "With `support_thinking` (the default) the completion prompt opens a think block, so\n"
      "the reply starts inside it; without it the block is empty and closed and no thinking\n"
      "is written. With `strip_thinking_from_history` (the default) the last answer and the\n"
      "model turns before it lose their thinking. A tool call is written under its tool-call\n"
      "id only, so calls and tool results need ids. Training trains every run of model\n"
      "messages and merges the examples that continue one another.";
  static constexpr const char* kBackingName = "ossel_renderers::kimi::PyKimiK25Renderer";
  using Settings = KimiK25Settings;
  using Params =
      FieldList<Field<"support_thinking", &Settings::support_thinking>,
                Field<"strip_thinking_from_history", &Settings::strip_thinking_from_history>>;
  // This is the same path as the K2 build, but on the K2.5 tokenizer; both kept flags are passed
  // to the renderer in Params order.
  static PyResult<ModelParts> build(const Settings& s) {
    return model_parts(TokenizerClassId::kKimiK25, [&] {
      return kimi::make_k25_renderer(s.support_thinking, s.strip_thinking_from_history);
    });
  }
  using Parser = KimiParser;
  using Presets = PresetList<
      Preset<"disable_thinking", "disable_thinking($cls)\n--\n\n", &kimi_k25_preset<false, true>>,
      Preset<"preserve_thinking_history", "preserve_thinking_history($cls)\n--\n\n",
             &kimi_k25_preset<true, false>>>;
};

}  // namespace

// The explicit instantiations produce each class's `def` and also register its generated members
// (constructor, `__reduce__`, presets, stub records) on that definition.
template struct ModelClass<KimiK2Row>;
template struct ModelClass<KimiK25Row>;

// These accessors feed the module's registration table, which registers the parser class before
// the two model classes.
ClassDef& kimi_parser_class_def() { return KimiParser::def; }
ClassDef& kimi_k2_class_def() { return ModelClass<KimiK2Row>::def; }
ClassDef& kimi_k25_class_def() { return ModelClass<KimiK25Row>::def; }

}  // namespace ossel::python
