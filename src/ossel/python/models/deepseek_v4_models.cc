// The DeepSeek V4 and V4.1 model classes: one row each over the generic model-class machinery.
// Both build a DeepSeekV4Renderer (tag set 0 or 1) on the version's tokenizer and parse with the
// family's _DeepSeekParser.
#include "ossel/python/models/deepseek_v4_models.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ossel/base/debug_text.h"
#include "ossel/formats/deepseek/v4_renderer.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/models/deepseek_models.h"
#include "ossel/python/models/model_class.h"

namespace ossel::python {

// The V4.1 reasoning_effort argument, kept as the object given (None when omitted), so that
// pickling passes the same object back. Every object converts; the row's check judges it.
struct KeptObject {
  // An empty PyRef stands for an omitted argument.
  PyRef object;
};

// This specialisation lets Field<> carry reasoning_effort through unchanged. Since `from` never
// fails, a wrong type or value surfaces only in DeepSeekV41Row::check.
template <>
struct Converter<KeptObject> {
  // Keeps the very object passed, not a converted copy of its value, so its identity and type
  // reach pickling as given.
  static PyResult<KeptObject> from(PyObject* object) { return KeptObject{PyRef::borrow(object)}; }
  static PyRef to(const KeptObject& value) {
    // An empty object reads back as None. This is how the default and the chat preset's
    // KeptObject{} appear to Python.
    return value.object ? value.object : PyRef::borrow(Py_None);
  }
};

namespace {

using deepseek::DeepSeekV4EffortKind;
using deepseek::DeepSeekV4Renderer;

// An exact, case-sensitive match: "Thinking", "" or "chat " are all refused.
PyResult<void> check_thinking_mode(const std::string& mode) {
  if (mode == "thinking" || mode == "chat") return {};
  return refuse_value("thinking_mode must be 'thinking' or 'chat', got " +
                      debug_text::quoted(mode));
}

// The renderer of (tag set, mode, effort) on the tokenizer of `tokenizer_class`, and the
// Python tokenizer object sharing its tokenizer.
PyResult<ModelParts> build_v4(const ModelTokenizer& tokenizer, std::uint8_t tag_set,
                              const std::string& thinking_mode, DeepSeekV4EffortKind kind,
                              std::uint8_t level) {
  // Only the exact text "thinking" sets the mode flag, and any other string would mean chat; that
  // is why check_thinking_mode must run on the settings first.
  return ModelParts{std::make_unique<DeepSeekV4Renderer>(DeepSeekV4Renderer::make(
                        tokenizer.shared, tag_set, thinking_mode == "thinking", kind, level)),
                    tokenizer.object};
}

// ----------------------------------------------------------------------------- DeepSeekV4

struct DeepSeekV4Settings {
  // nullopt when the argument is None or omitted. v4_profile_effort then chooses the profile's
  // effort for "no effort given".
  std::optional<std::string> reasoning_effort;
  std::string reasoning_effort_profile = "official";
  std::string thinking_mode = "thinking";
};

// The `chat` preset takes no arguments: no effort, the "official" profile, chat mode.
PyResult<DeepSeekV4Settings> v4_chat_preset(const Args& /*args*/) {
  return DeepSeekV4Settings{std::nullopt, "official", "chat"};
}

struct DeepSeekV4Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.DeepSeekV4";
  static constexpr const char* kSignature =
      "DeepSeekV4(reasoning_effort=None, reasoning_effort_profile=\"official\", "
      "thinking_mode=\"thinking\")\n--\n\n";
  static constexpr const char* kDoc =
      "Renderer of the DeepSeek V4 chat format with DSML tool calls. `reasoning_effort` (None, "
      "\"low\", \"high\" or \"max\"; \"preview\" takes None, \"high\" and \"max\") picks the "
      "effort text that heads thinking-mode prompts; chat mode never writes it. A malformed tool "
      "call is repaired from the declared tool schemas when possible.";
  static constexpr const char* kBackingName = "ossel_renderers::deepseek::PyDeepSeekV4";
  // The modes it takes, for the type stubs.
  static constexpr StubParameterOverride kStubParameters[] = {
      {"thinking_mode", []() { return stub_text(R"(typing.Literal["thinking", "chat"])", {"typing"}); },
       []() -> std::string { return R"("thinking")"; }},
  };
  using Settings = DeepSeekV4Settings;
  using Params =
      FieldList<Field<"reasoning_effort", &Settings::reasoning_effort>,
                Field<"reasoning_effort_profile", &Settings::reasoning_effort_profile>,
                Field<"thinking_mode", &Settings::thinking_mode>>;
  // The profile is judged before the mode, so when both are wrong the profile's refusal is the one
  // raised. The effort word is not judged here; an unknown effort is refused only in build.
  static PyResult<void> check(const Settings& s) {
    const std::string& profile = s.reasoning_effort_profile;
    if (profile != "official" && profile != "preview") {
      return refuse_value("reasoning_effort_profile must be 'official' or 'preview', got " +
                          debug_text::quoted(profile));
    }
    return check_thinking_mode(s.thinking_mode);
  }
  static PyResult<ModelParts> build(const Settings& s) {
    // The tokenizer is fetched before the effort is resolved, so a tokenizer failure shows ahead
    // of an effort error.
    PyResult<ModelTokenizer> tokenizer = model_tokenizer(TokenizerClassId::kDeepSeekV4);
    if (!tokenizer) return raised();
    // `given` views the string inside `s`, which the caller holds for the whole of build.
    std::optional<std::string_view> given;
    if (s.reasoning_effort) given = *s.reasoning_effort;
    // Resolves (profile, effort) to a kind and a level. Per the class docstring, "preview" takes
    // only None, "high" and "max", so "preview" with "low" gives no value and is refused below.
    const auto effort = deepseek::v4_profile_effort(s.reasoning_effort_profile, given);
    // refuse_value's own result is dropped here. It has set the exception, and raised() reports it
    // in build's return type.
    if (!effort) {
      refuse_value("unsupported DeepSeek V4 reasoning effort " +
                   debug_text::quoted(*s.reasoning_effort));
      return raised();
    }
    // V4 uses tag set 0; V4.1 uses tag set 1.
    return build_v4(*tokenizer, 0, s.thinking_mode, effort->kind, effort->level);
  }
  using Parser = DeepSeekParserClass;
  using Presets = PresetList<Preset<"chat", "chat($cls)\n--\n\n", &v4_chat_preset>>;
};

// ---------------------------------------------------------------------------- DeepSeekV41

struct DeepSeekV41Settings {
  // Default-constructed, so an omitted argument is empty and reads back as None.
  KeptObject reasoning_effort;
  std::string thinking_mode = "thinking";
};

// The level of a V4.1 reasoning_effort object: None 75, a str by its text, else an integer
// through the index protocol (0 to 2^32 - 1, then 1 to 100); ValueError otherwise.
PyResult<std::uint8_t> v41_level(PyObject* effort) {
  // For None or an omitted argument both stay empty, and parse_reasoning_effort decides the level
  // from that alone.
  std::optional<std::string> text;
  std::optional<std::uint32_t> integer;
  if (effort != nullptr && effort != Py_None) {
    // PyUnicode_Check also accepts str subclasses; their text is converted like a plain str.
    if (PyUnicode_Check(effort)) {
      PyResult<std::string> converted = from_py<std::string>(effort);
      if (!converted) return raised();
      text = std::move(*converted);
    } else {
      // PyNumber_Index accepts int, bool and any object with __index__. A float or list fails here
      // with TypeError. True passes as 1.
      PyRef index = PyRef::steal(PyNumber_Index(effort));
      // For a negative integer, PyLong_AsUnsignedLong sets OverflowError, which the PyErr_Occurred
      // test below catches.
      const unsigned long value = index ? PyLong_AsUnsignedLong(index.get()) : 0;
      // The upper bound catches values that fit in an unsigned long but not in 32 bits, such as
      // 2**40 where unsigned long is 64 bits wide.
      if (!index || PyErr_Occurred() != nullptr || value > 0xFFFFFFFFUL) {
        // Whatever TypeError or OverflowError came from the conversion is dropped and replaced by
        // the one kV41EffortError refusal, so -1, 1.5 and 2**40 all get the same message.
        PyErr_Clear();
        refuse_value(deepseek::kV41EffortError);
        return raised();
      }
      // The 1 to 100 range is not checked here: 0 or 500 pass this step and are refused by
      // parse_reasoning_effort.
      integer = static_cast<std::uint32_t>(value);
    }
  }
  auto parsed = deepseek::parse_reasoning_effort(text, integer);
  if (!parsed) {
    // The parse error is passed on as the refusal text.
    refuse_value(parsed.error());
    return raised();
  }
  // Only the level is kept; build fixes the kind as numeric.
  return parsed->level;
}

// The `chat` preset: an empty effort object (reading back as None, hence the default level) and
// chat mode.
PyResult<DeepSeekV41Settings> v41_chat_preset(const Args& /*args*/) {
  return DeepSeekV41Settings{KeptObject{}, "chat"};
}

struct DeepSeekV41Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.DeepSeekV41";
  static constexpr const char* kSignature =
      "DeepSeekV41(reasoning_effort=None, thinking_mode=\"thinking\")\n--\n\n";
  static constexpr const char* kDoc =
      "Renderer of the DeepSeek V4.1 chat format. `reasoning_effort` is \"low\" (50), \"high\" "
      "(75, also the default), \"max\" (100) or an int from 1 to 100, written as the numeric "
      "effort text of thinking-mode prompts. The object given is kept as is for pickling.";
  static constexpr const char* kBackingName = "ossel_renderers::deepseek::PyDeepSeekV41";
  // The efforts and modes it takes, for the type stubs.
  static constexpr StubParameterOverride kStubParameters[] = {
      {"reasoning_effort", []() { return stub_text(R"(typing.Literal["low", "high", "max"] | int | None)", {"typing"}); }},
      {"thinking_mode", []() { return stub_text(R"(typing.Literal["thinking", "chat"])", {"typing"}); }, []() -> std::string { return R"("thinking")"; }},
  };
  using Settings = DeepSeekV41Settings;
  using Params = FieldList<Field<"reasoning_effort", &Settings::reasoning_effort>,
                           Field<"thinking_mode", &Settings::thinking_mode>>;
  // The mode is judged before the effort.
  static PyResult<void> check(const Settings& s) {
    // A mode error returns before v41_level runs, so it wins over a bad effort.
    if (PyResult<void> mode = check_thinking_mode(s.thinking_mode); !mode) return mode;
    // The level is computed here only to judge the object, and the value is discarded; build
    // resolves it again from the same kept object.
    PyResult<std::uint8_t> level = v41_level(s.reasoning_effort.object.get());
    if (!level) return raised();
    return {};
  }
  static PyResult<ModelParts> build(const Settings& s) {
    // The effort is resolved before the tokenizer is fetched, the opposite of V4's order, so here
    // an effort refusal shows ahead of a tokenizer failure.
    PyResult<std::uint8_t> level = v41_level(s.reasoning_effort.object.get());
    if (!level) return raised();
    PyResult<ModelTokenizer> tokenizer = model_tokenizer(TokenizerClassId::kDeepSeekV41);
    if (!tokenizer) return raised();
    // V4.1 always uses tag set 1 and the numeric effort kind, with the level from 1 to 100.
    return build_v4(*tokenizer, 1, s.thinking_mode, DeepSeekV4EffortKind::kNumeric, *level);
  }
  using Parser = DeepSeekParserClass;
  using Presets = PresetList<Preset<"chat", "chat($cls)\n--\n\n", &v41_chat_preset>>;
};

using DeepSeekV4Class = ModelClass<DeepSeekV4Row>;
using DeepSeekV41Class = ModelClass<DeepSeekV41Row>;

}  // namespace

// Explicit instantiations emit the two model classes' members, including the `def` objects
// returned below.
template struct ModelClass<DeepSeekV4Row>;
template struct ModelClass<DeepSeekV41Row>;

// The rows live in an anonymous namespace, so these accessors are how the registration table
// reaches the classes.
ClassDef& deepseek_v4_class_def() { return DeepSeekV4Class::def; }
ClassDef& deepseek_v41_class_def() { return DeepSeekV41Class::def; }

}  // namespace ossel::python
