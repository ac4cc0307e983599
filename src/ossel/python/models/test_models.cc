// Model classes over the C++ test format (tests/cpp/chat/fake_format.h), added to the module only
// when the test probes are asked for. They exercise the generic model-class machinery end to end
// exactly as a family does: two rows and a parser row, nothing else.
#include "ossel/python/models/test_models.h"

#include <optional>
#include <string>

#include "chat/fake_format.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/models/model_class.h"
#include "ossel/python/spans/coerce.h"

namespace ossel::python {
namespace {

struct FakeParserRow {
  static constexpr const char* kQualifiedName = "ossel_renderers._ossel_renderers._FakeParser";
  static constexpr const char* kBackingName = "ossel_renderers::testing::PyFakeParser";
};
using FakeParser = ParserClass<FakeParserRow>;

struct FakeSettings {
  bool special_boundary = true;
  bool plain = false;
  // "per_turn" (the interface's default assembly), "all_runs" or "last_run".
  std::string sft = "per_turn";
};

PyResult<ModelParts> build_fake(const FakeSettings& settings) {
  auto format = std::make_unique<testing::FakeFormat>();
  format->special_boundary = settings.special_boundary;
  format->plain = settings.plain;
  if (settings.sft == "all_runs") format->selection = ActionSelection::kAllRuns;
  if (settings.sft == "last_run") format->selection = ActionSelection::kLastRun;
  PyRef tokenizer = create_object<TokenizerClass>(type_object(TokenizerClass::def),
                                                  format->tokenizer());
  if (!tokenizer) return raised();
  return ModelParts{std::move(format), std::move(tokenizer)};
}

PyResult<void> check_fake(const FakeSettings& settings) {
  if (settings.sft != "per_turn" && settings.sft != "all_runs" && settings.sft != "last_run") {
    return refuse_value("_FakeModel sft must be one of per_turn, all_runs, last_run");
  }
  return {};
}

PyResult<FakeSettings> plain_preset(const Args& args) {
  PyResult<bool> special_boundary = arg_or<bool>(args, 0, true);
  if (!special_boundary) return raised();
  return FakeSettings{.special_boundary = *special_boundary, .plain = true};
}

PyResult<FakeSettings> last_run_preset(const Args& /*args*/) {
  return FakeSettings{.sft = "last_run"};
}

struct FakeModelRow {
  static constexpr const char* kQualifiedName = "ossel_renderers._ossel_renderers._FakeModel";
  static constexpr bool kStubRecorded = false;  // a test class, outside the stubs
  static constexpr const char* kSignature =
      "_FakeModel(special_boundary=True, plain=False, sft=\"per_turn\")\n--\n\n";
  static constexpr const char* kBackingName = "ossel_renderers::testing::PyFakeModel";
  using Settings = FakeSettings;
  using Params = FieldList<Field<"special_boundary", &FakeSettings::special_boundary>,
                           Field<"plain", &FakeSettings::plain>, Field<"sft", &FakeSettings::sft>>;
  static PyResult<void> check(const Settings& settings) { return check_fake(settings); }
  static PyResult<ModelParts> build(const Settings& settings) { return build_fake(settings); }
  using Parser = FakeParser;
  using Presets =
      PresetList<Preset<"plain_text", "plain_text($cls, special_boundary=True)\n--\n\n",
                        &plain_preset, "special_boundary">,
                 Preset<"last_run", "last_run($cls)\n--\n\n", &last_run_preset>>;
};

// The same format with the OSSELv0 parse-error converter.
struct FakeV0ModelRow {
  static constexpr const char* kQualifiedName = "ossel_renderers._ossel_renderers._FakeV0Model";
  static constexpr bool kStubRecorded = false;  // a test class, outside the stubs
  static constexpr const char* kSignature = "_FakeV0Model(special_boundary=True)\n--\n\n";
  static constexpr const char* kBackingName = "ossel_renderers::testing::PyFakeV0Model";
  using Settings = FakeSettings;
  using Params = FieldList<Field<"special_boundary", &FakeSettings::special_boundary>>;
  static PyResult<ModelParts> build(const Settings& settings) { return build_fake(settings); }
  using Parser = FakeParser;
  static constexpr ParseErrorConverter kConvertParseError = &v0_parse_error_to_py;
};

using FakeModel = ModelClass<FakeModelRow>;
using FakeV0Model = ModelClass<FakeV0ModelRow>;

// A member of one model class only: the shared completion body with a thinking effort, as the
// OSSELv0 renderer calls it (the test format refuses efforts, so its error path shows).
constexpr std::string_view kEffortParams[] = {"messages", "effort"};
constexpr ArgSpec kEffortSpec{.class_name = "_FakeModel",
                              .function = "render_for_completion_with_effort",
                              .positional = kEffortParams,
                              .required = 2};

PyRef render_with_effort(Object<FakeModel>& self, const Args& args) {
  PyResult<std::vector<Message>> messages = coerce_message_list(args[0]);
  if (!messages) return {};
  PyResult<double> effort = arg<double>(args, 1);
  if (!effort) return {};
  auto rendered = FakeModel::renderer_of(self).render_completion_with_effort(*messages, *effort);
  if (!rendered) return {};
  PyRef spans = token_spans_to_py(std::move(rendered->first));
  if (!spans) return {};
  return PyRef::steal(PyTuple_Pack(2, spans.get(), rendered->second.get()));
}

const PyMethodDef kFakeModelMethods[] = {
    {"render_for_completion_with_effort",
     as_method(&method_fastcall<FakeModel, Borrow::kShared, kEffortSpec, &render_with_effort>),
     METH_FASTCALL | METH_KEYWORDS, "render_for_completion_with_effort($self, messages, effort)\n--\n\n"},
};
const MethodBlock kFakeModelBlock{.methods = kFakeModelMethods};
const BlockRegistration kRegisterFakeModel(FakeModel::def, kFakeModelBlock);

}  // namespace

template struct ModelClass<FakeModelRow>;
template struct ModelClass<FakeV0ModelRow>;

PyResult<void> add_model_testing_probes(PyObject* module) {
  return add_unlisted_classes(module, {&FakeParser::def, &FakeModel::def, &FakeV0Model::def});
}

}  // namespace ossel::python
