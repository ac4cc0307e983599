// The GPT-OSS model class: one row (constructor parameters and defaults, today's date filled in
// when none is given, the renderer it builds on the Harmony tokenizer, the effort presets) over
// the generic model-class machinery, and its parser class.
#include "ossel/python/models/harmony_models.h"

#include <optional>
#include <string>
#include <utility>

#include "ossel/formats/harmony/harmony_renderer.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/models/model_class.h"

namespace ossel::python {
namespace {

// The GPT-OSS parser row, local to this file and reached through harmony_parser_class_def.
struct HarmonyParserRow {
  static constexpr const char* kQualifiedName = "ossel_renderers._ossel_renderers._HarmonyParser";
  static constexpr const char* kBackingName = "ossel_renderers::harmony::PyHarmonyParser";
};
using HarmonyParser = ParserClass<HarmonyParserRow>;

// reasoning_effort defaults to "low". The two optionals are None when omitted; complete fills
// current_date.
struct GptOssSettings {
  std::string reasoning_effort = "low";
  std::optional<std::string> current_date;
  std::optional<std::string> model_identity;
};

// datetime.datetime.now().strftime("%Y-%m-%d"): today's local date as Python sees it.
PyResult<std::string> python_today() {
  // Each step steals the new reference and returns raised() on nullptr with the Python exception
  // still pending. The PyRefs release the module, class and instance on every exit.
  PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!module) return raised();
  PyRef datetime = PyRef::steal(PyObject_GetAttrString(module.get(), "datetime"));
  if (!datetime) return raised();
  // A nullptr format calls now() with no arguments, so it gives local time.
  PyRef now = PyRef::steal(PyObject_CallMethod(datetime.get(), "now", nullptr));
  if (!now) return raised();
  // The "s" format passes harmony::kCurrentDateFormat to strftime as a single str argument.
  PyRef text =
      PyRef::steal(PyObject_CallMethod(now.get(), "strftime", "s", harmony::kCurrentDateFormat));
  if (!text) return raised();
  // The resulting str becomes a std::string, and a conversion failure propagates.
  return from_py<std::string>(text.get());
}

template <FixedString Effort>
PyResult<GptOssSettings> gpt_oss_preset(const Args& args) {
  PyResult<std::optional<std::string>> date =
      arg_or<std::optional<std::string>>(args, 0, std::nullopt);
  if (!date) return raised();
  PyResult<std::optional<std::string>> identity =
      arg_or<std::optional<std::string>>(args, 1, std::nullopt);
  if (!identity) return raised();
  // The optionals are moved out of their results, so a date given to the preset is kept as is.
  return GptOssSettings{std::string(Effort.view()), std::move(*date), std::move(*identity)};
}

struct GptOssRow {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.GptOss";
  static constexpr const char* kSignature =
      "GptOss(reasoning_effort=\"low\", current_date=None, model_identity=None)\n--\n\n";
  static constexpr const char* kDoc =
      "Renders the GPT-OSS Harmony format with the Harmony tokenizer (o200k_base from the\n"
      "package data). The system message carries `model_identity` (a default line when None),\n"
      "`current_date` (today's local date when None, fixed when the object is built and kept\n"
      "when it is pickled) and `reasoning_effort` (\"low\", \"medium\" or \"high\"). The\n"
      "conversation's system messages and declared tools form the developer message. Analysis\n"
      "of earlier answers is dropped; each run of trained model messages is an action of its own.";
  static constexpr const char* kBackingName = "ossel_renderers::harmony::PyGptOssRenderer";
  // The efforts and modes it takes, for the type stubs.
  static constexpr StubParameterOverride kStubParameters[] = {
      {"reasoning_effort", []() { return stub_text(R"(typing.Literal["low", "medium", "high"])", {"typing"}); }, []() -> std::string { return R"("low")"; }},
  };
  using Settings = GptOssSettings;
  using Params = FieldList<Field<"reasoning_effort", &Settings::reasoning_effort>,
                           Field<"current_date", &Settings::current_date>,
                           Field<"model_identity", &Settings::model_identity>>;
  // The date is fixed when the object is built, so a pickled object keeps writing that day.
  static PyResult<void> complete(Settings& s) {
    // Any given date, even an empty string, is kept untouched. Only None triggers the lookup of
    // today.
    if (s.current_date.has_value()) return {};
    // On any failure in python_today, the settings stay unchanged and its exception propagates.
    PyResult<std::string> today = python_today();
    if (!today) return raised();
    // The date is written into the settings themselves, so the object's stored arguments carry the
    // day from here on.
    s.current_date = std::move(*today);
    return {};
  }
  // The tokenizer first, then the effort, then the date: the order in which failures show.
  static PyResult<ModelParts> build(const Settings& s) {
    // On success, `shared` and `object` are moved out below; `tokenizer` is a local not used
    // afterwards.
    PyResult<ModelTokenizer> tokenizer = model_tokenizer(TokenizerClassId::kHarmony);
    if (!tokenizer) return raised();
    // The renderer judges the effort, date and identity. Its error's text becomes the refusal.
    RenderResult<harmony::GptOssRenderer> renderer = harmony::make_model_renderer(
        std::move(tokenizer->shared), s.reasoning_effort, s.current_date, s.model_identity);
    if (!renderer) {
      (void)refuse_value(renderer.error().to_string());
      return raised();
    }
    // The renderer moves to the heap, and the Python tokenizer object goes with it in the parts.
    return ModelParts{std::make_unique<harmony::GptOssRenderer>(std::move(*renderer)),
                      std::move(tokenizer->object)};
  }
  using Parser = HarmonyParser;
  using Presets = PresetList<
      Preset<"low", "low($cls, current_date=None, model_identity=None)\n--\n\n",
             &gpt_oss_preset<"low">, "current_date", "model_identity">,
      Preset<"medium", "medium($cls, current_date=None, model_identity=None)\n--\n\n",
             &gpt_oss_preset<"medium">, "current_date", "model_identity">,
      Preset<"high", "high($cls, current_date=None, model_identity=None)\n--\n\n",
             &gpt_oss_preset<"high">, "current_date", "model_identity">>;
};

using GptOssClass = ModelClass<GptOssRow>;

}  // namespace

// Explicit instantiation emits the members of ModelClass<GptOssRow>, including the `def` returned
// below.
template struct ModelClass<GptOssRow>;

// The rows sit in an anonymous namespace, so these accessors are how the registration table
// reaches the parser and model definitions.
ClassDef& harmony_parser_class_def() { return HarmonyParser::def; }
ClassDef& gpt_oss_class_def() { return GptOssClass::def; }

}  // namespace ossel::python
