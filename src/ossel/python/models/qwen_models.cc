// The Qwen-family model classes: one row per class (constructor parameters and defaults, value
// checks, the renderer they build and its tokenizer object, presets) over the generic
// model-class machinery, and the strip_thinking_from_history getter of Qwen3 and Qwen35.
#include "ossel/python/models/qwen_models.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ossel/base/debug_text.h"
#include "ossel/formats/qwen/qwen_renderer.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/models/model_class.h"

namespace ossel::python {
namespace {

// The one parser class shared by all four model rows in this file: Qwen3, Qwen35, Qwen38 and
// Nemotron3 all name Qwen3Parser as their Parser.
struct Qwen3ParserRow {
  static constexpr const char* kQualifiedName = "ossel_renderers._ossel_renderers._Qwen3Parser";
  static constexpr const char* kBackingName = "ossel_renderers::qwen3::PyQwenParser";
};
using Qwen3Parser = ParserClass<Qwen3ParserRow>;

// The renderer of a model class by the family's one construction path (make_model_renderer,
// which picks the family tokenizer and the image tokenizer by the flavor's rules row), with the
// renderer's tokenizer in an object of the row's Python tokenizer class.
PyResult<ModelParts> build_model_renderer(TokenizerClassId tokenizer_class,
                                          qwen::QwenOptions options, bool qwen3_vision) {
  // The lambda moves `options` into make_model_renderer, so running it a second time would pass
  // moved-from options.
  return model_parts(tokenizer_class, [&] {
    return qwen::make_model_renderer(std::move(options), qwen3_vision);
  });
}

// ------------------------------------------------------------------------------------ Qwen3

struct Qwen3Settings {
  // The defaults mirror kSignature; a mismatch would make the documented defaults wrong.
  bool strip_thinking_from_history = true;
  bool support_thinking = true;
  bool prefix_empty_thinking = false;
  bool vision = false;
};

// A preset fixes three settings by template arguments and takes only strip_thinking_from_history
// from the call, as argument 0 with default true. For example, "instruct" is <false, false, false>
// and gives Settings{strip, false, false, false}.
template <bool SupportThinking, bool PrefixEmptyThinking, bool Vision>
PyResult<Qwen3Settings> qwen3_preset(const Args& args) {
  PyResult<bool> strip = arg_or<bool>(args, 0, true);
  // The argument conversion already raised, so raised() only passes the pending error on.
  if (!strip) return raised();
  // Aggregate initialization follows the declaration order of Qwen3Settings (strip, support,
  // prefix, vision), so reordering the fields would silently shift these values.
  return Qwen3Settings{*strip, SupportThinking, PrefixEmptyThinking, Vision};
}

struct Qwen3Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.Qwen3";
  // The trailing "\n--\n\n" is CPython's marker that ends the text signature, which becomes
  // __text_signature__, and separates it from the doc.
  static constexpr const char* kSignature =
      "Qwen3(strip_thinking_from_history=True, support_thinking=True, "
      "prefix_empty_thinking=False, vision=False)\n--\n\n";
  static constexpr const char* kDoc =
      "Renders Qwen3's chat format with the Qwen3 tokenizer. With\n"
      "`strip_thinking_from_history` (the default) earlier model turns lose their\n"
      "reasoning, so each model turn is its own training example; without it one example\n"
      "trains them all. The completion prompt ends at the assistant header, where the model\n"
      "opens a think block itself or not, unless thinking is supported and `vision` (the\n"
      "prompt opens a think block: the reply starts inside it) or `prefix_empty_thinking`\n"
      "(an empty, closed block) is set. Images need `vision`.";
  static constexpr const char* kBackingName = "ossel_renderers::qwen3::PyQwen3Renderer";
  using Settings = Qwen3Settings;
  using Params =
      FieldList<Field<"strip_thinking_from_history", &Settings::strip_thinking_from_history>,
                Field<"support_thinking", &Settings::support_thinking>,
                Field<"prefix_empty_thinking", &Settings::prefix_empty_thinking>,
                Field<"vision", &Settings::vision>>;
  // The one refused combination is an empty closed think block without thinking support. For
  // example, Qwen3(support_thinking=False, prefix_empty_thinking=True) raises with this message.
  static PyResult<void> check(const Settings& s) {
    if (!s.support_thinking && s.prefix_empty_thinking) {
      return refuse_value("prefix_empty_thinking requires support_thinking=True");
    }
    return {};
  }
  // `vision` is passed twice. It goes once into the options, and once as qwen3_vision, which picks
  // the tokenizer and image tokenizer. Qwen3 is the only row in this file that passes a value
  // other than false.
  static PyResult<ModelParts> build(const Settings& s) {
    return build_model_renderer(
        TokenizerClassId::kQwen3,
        qwen::qwen3_options(s.strip_thinking_from_history, s.support_thinking,
                            s.prefix_empty_thinking, s.vision),
        s.vision);
  }
  using Parser = Qwen3Parser;
  using Presets = PresetList<
      Preset<"vision", "vision($cls, strip_thinking_from_history=True)\n--\n\n",
             &qwen3_preset<true, false, true>, "strip_thinking_from_history">,
      Preset<"instruct", "instruct($cls, strip_thinking_from_history=True)\n--\n\n",
             &qwen3_preset<false, false, false>, "strip_thinking_from_history">,
      Preset<"vision_instruct", "vision_instruct($cls, strip_thinking_from_history=True)\n--\n\n",
             &qwen3_preset<false, false, true>, "strip_thinking_from_history">,
      Preset<"disable_thinking",
             "disable_thinking($cls, strip_thinking_from_history=True)\n--\n\n",
             &qwen3_preset<true, true, false>, "strip_thinking_from_history">>;
};

// ----------------------------------------------------------------------------------- Qwen35

struct Qwen35Settings {
  // The defaults match kSignature; Qwen35 declares no check, so any pair of booleans is accepted.
  bool strip_thinking_from_history = true;
  bool enable_thinking = true;
};

// The Qwen35 preset keeps the caller's strip_thinking_from_history (default true) and turns
// enable_thinking off.
PyResult<Qwen35Settings> qwen35_disable_thinking(const Args& args) {
  PyResult<bool> strip = arg_or<bool>(args, 0, true);
  if (!strip) return raised();
  return Qwen35Settings{*strip, false};
}

struct Qwen35Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.Qwen35";
  static constexpr const char* kSignature =
      "Qwen35(strip_thinking_from_history=True, enable_thinking=True)\n--\n\n";
  static constexpr const char* kDoc =
      "Renders Qwen3.5's chat format with the Qwen3.5 tokenizer; images are supported. With\n"
      "`strip_thinking_from_history` (the default) earlier model turns lose their\n"
      "reasoning, so each model turn is its own training example; without it one example\n"
      "trains them all. With `enable_thinking` (the default) the completion prompt opens a\n"
      "think block, so the reply starts inside it and closes it with `</think>`; without it\n"
      "the prompt holds an empty, closed think block.";
  static constexpr const char* kBackingName = "ossel_renderers::qwen3::PyQwen35Renderer";
  using Settings = Qwen35Settings;
  using Params =
      FieldList<Field<"strip_thinking_from_history", &Settings::strip_thinking_from_history>,
                Field<"enable_thinking", &Settings::enable_thinking>>;
  // Qwen3.5 uses the kQwen35 tokenizer class, with qwen3_vision false.
  static PyResult<ModelParts> build(const Settings& s) {
    return build_model_renderer(
        TokenizerClassId::kQwen35,
        qwen::qwen35_options(s.strip_thinking_from_history, s.enable_thinking), false);
  }
  using Parser = Qwen3Parser;
  using Presets = PresetList<
      Preset<"disable_thinking",
             "disable_thinking($cls, strip_thinking_from_history=True)\n--\n\n",
             &qwen35_disable_thinking, "strip_thinking_from_history">>;
};

// ----------------------------------------------------------------------------------- Qwen38

struct Qwen38Settings {
  // Unlike the other rows, strip_thinking_from_history defaults to false here, and the effort
  // defaults to "xhigh".
  std::string reasoning_effort = "xhigh";
  bool support_thinking = true;
  bool strip_thinking_from_history = false;
};

// Effort is a compile-time string. Argument 0 is strip_thinking_from_history with default false,
// matching the row's own default.
template <FixedString Effort, bool SupportThinking>
PyResult<Qwen38Settings> qwen38_preset(const Args& args) {
  PyResult<bool> strip = arg_or<bool>(args, 0, false);
  if (!strip) return raised();
  // The "disable_thinking" preset passes "medium" with SupportThinking false. By the class doc,
  // "medium" writes no effort text, and effort text is only written with thinking support.
  return Qwen38Settings{std::string(Effort.view()), SupportThinking, *strip};
}

struct Qwen38Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.Qwen38";
  static constexpr const char* kSignature =
      "Qwen38(reasoning_effort=\"xhigh\", support_thinking=True, "
      "strip_thinking_from_history=False)\n--\n\n";
  static constexpr const char* kDoc =
      "Renders Qwen 3.8's chat format with the Qwen3.5 tokenizer; images are supported.\n"
      "`reasoning_effort` (\"low\", \"medium\" or \"xhigh\") writes its effort text into the\n"
      "prompt (\"medium\" has none), only with `support_thinking`. With `support_thinking`\n"
      "the completion prompt opens a think block, so the reply starts inside it; without it\n"
      "the block is empty and closed. With `strip_thinking_from_history` earlier model\n"
      "turns lose their reasoning, so each model turn is its own training example; without\n"
      "it (the default here) one example trains them all.";
  static constexpr const char* kBackingName = "ossel_renderers::qwen3::PyQwen38Renderer";
  // The efforts and modes it takes, for the type stubs.
  static constexpr StubParameterOverride kStubParameters[] = {
      {"reasoning_effort", []() { return stub_text(R"(typing.Literal["low", "medium", "xhigh"])", {"typing"}); }, []() -> std::string { return R"("xhigh")"; }},
  };
  using Settings = Qwen38Settings;
  using Params =
      FieldList<Field<"reasoning_effort", &Settings::reasoning_effort>,
                Field<"support_thinking", &Settings::support_thinking>,
                Field<"strip_thinking_from_history", &Settings::strip_thinking_from_history>>;
  // Only the three exact, case-sensitive strings pass. For example, reasoning_effort="high" raises
  // "Qwen 3.8 reasoning_effort must be 'low', 'medium', or 'xhigh', got " followed by the quoted
  // value.
  static PyResult<void> check(const Settings& s) {
    const std::string& effort = s.reasoning_effort;
    if (effort != "low" && effort != "medium" && effort != "xhigh") {
      return refuse_value("Qwen 3.8 reasoning_effort must be 'low', 'medium', or 'xhigh', got " +
                          debug_text::quoted(effort));
    }
    return {};
  }
  // Qwen 3.8 reuses the Qwen3.5 tokenizer class (kQwen35), as the class doc states.
  static PyResult<ModelParts> build(const Settings& s) {
    return build_model_renderer(
        TokenizerClassId::kQwen35,
        qwen::qwen38_options(s.reasoning_effort, s.support_thinking,
                             s.strip_thinking_from_history),
        false);
  }
  using Parser = Qwen3Parser;
  using Presets = PresetList<
      Preset<"low", "low($cls, strip_thinking_from_history=False)\n--\n\n",
             &qwen38_preset<"low", true>, "strip_thinking_from_history">,
      Preset<"medium", "medium($cls, strip_thinking_from_history=False)\n--\n\n",
             &qwen38_preset<"medium", true>, "strip_thinking_from_history">,
      Preset<"xhigh", "xhigh($cls, strip_thinking_from_history=False)\n--\n\n",
             &qwen38_preset<"xhigh", true>, "strip_thinking_from_history">,
      Preset<"disable_thinking",
             "disable_thinking($cls, strip_thinking_from_history=False)\n--\n\n",
             &qwen38_preset<"medium", false>, "strip_thinking_from_history">>;
};

// -------------------------------------------------------------------------------- Nemotron3

struct Nemotron3Settings {
  // reasoning_effort is None by default. The allowed value depends on `ultra`, so the check below
  // looks at both fields.
  bool strip_thinking_from_history = true;
  bool ultra = false;
  std::optional<std::string> reasoning_effort;
  bool support_thinking = true;
};

// These presets take no call arguments; all four settings come from the template. For example,
// "ultra_medium" is <true, true, "medium", true> and gives Settings{true, true, "medium", true}.
template <bool Strip, bool Ultra, FixedString Effort, bool SupportThinking>
PyResult<Nemotron3Settings> nemotron3_preset(const Args& /*args*/) {
  std::optional<std::string> effort;
  // An empty Effort string at compile time means None rather than an empty effort.
  if constexpr (Effort.view().size() > 0) effort = std::string(Effort.view());
  return Nemotron3Settings{Strip, Ultra, std::move(effort), SupportThinking};
}

struct Nemotron3Row {
  static constexpr const char* kQualifiedName = "ossel_renderers.renderers.Nemotron3";
  static constexpr const char* kSignature =
      "Nemotron3(strip_thinking_from_history=True, ultra=False, reasoning_effort=None, "
      "support_thinking=True)\n--\n\n";
  static constexpr const char* kDoc =
      "Renders Nemotron 3's chat format with the Nemotron 3 tokenizer (no images). `ultra`\n"
      "selects Nemotron 3 Ultra; `reasoning_effort` may be \"low\" (standard) or \"medium\"\n"
      "(Ultra) and writes its effort text into the prompt. With `support_thinking` the\n"
      "completion prompt opens a think block, so the reply starts inside it; without it the\n"
      "block is empty and closed. With `strip_thinking_from_history` (the default) earlier\n"
      "model turns lose their reasoning, so each model turn is its own training example;\n"
      "without it one example trains them all.";
  static constexpr const char* kBackingName = "ossel_renderers::qwen3::PyNemotron3Renderer";
  // The efforts and modes it takes, for the type stubs.
  static constexpr StubParameterOverride kStubParameters[] = {
      {"reasoning_effort", []() { return stub_text(R"(typing.Literal["low", "medium"] | None)", {"typing"}); }},
  };
  using Settings = Nemotron3Settings;
  using Params =
      FieldList<Field<"strip_thinking_from_history", &Settings::strip_thinking_from_history>,
                Field<"ultra", &Settings::ultra>,
                Field<"reasoning_effort", &Settings::reasoning_effort>,
                Field<"support_thinking", &Settings::support_thinking>>;
  // None always passes; otherwise exactly one effort is allowed per variant. Ultra allows "medium"
  // and standard allows "low", so Nemotron3(ultra=True, reasoning_effort="low") raises "Nemotron 3
  // Ultra reasoning_effort must be 'medium' or None, got " followed by the quoted value.
  static PyResult<void> check(const Settings& s) {
    if (!s.reasoning_effort.has_value()) return {};
    // Both pair members are const char*, and the comparison below uses std::string's operator==
    // against a C string.
    const auto [model, allowed] = s.ultra ? std::pair{"Nemotron 3 Ultra", "medium"}
                                          : std::pair{"standard Nemotron 3", "low"};
    // The comparison is exact: "Low" or " low" is refused.
    if (*s.reasoning_effort == allowed) return {};
    return refuse_value(fmt::format("{} reasoning_effort must be '{}' or None, got {}", model,
                                    allowed, debug_text::quoted(*s.reasoning_effort)));
  }
  static PyResult<ModelParts> build(const Settings& s) {
    // The string_view points into `s`, so it stays valid only while `s` does, which covers this
    // call.
    std::optional<std::string_view> effort;
    if (s.reasoning_effort.has_value()) effort = *s.reasoning_effort;
    return build_model_renderer(
        TokenizerClassId::kNemotron3,
        qwen::nemotron3_options(s.strip_thinking_from_history, s.ultra, effort,
                                s.support_thinking),
        false);
  }
  using Parser = Qwen3Parser;
  using Presets = PresetList<
      Preset<"low", "low($cls)\n--\n\n", &nemotron3_preset<true, false, "low", true>>,
      Preset<"disable_thinking", "disable_thinking($cls)\n--\n\n",
             &nemotron3_preset<true, false, "", false>>,
      Preset<"preserve_thinking_history", "preserve_thinking_history($cls)\n--\n\n",
             &nemotron3_preset<false, false, "", true>>,
      Preset<"ultra", "ultra($cls)\n--\n\n", &nemotron3_preset<true, true, "", true>>,
      Preset<"ultra_medium", "ultra_medium($cls)\n--\n\n",
             &nemotron3_preset<true, true, "medium", true>>,
      Preset<"ultra_disable_thinking", "ultra_disable_thinking($cls)\n--\n\n",
             &nemotron3_preset<true, true, "", false>>,
      Preset<"ultra_preserve_thinking_history", "ultra_preserve_thinking_history($cls)\n--\n\n",
             &nemotron3_preset<false, true, "", true>>>;
};

using Qwen3Class = ModelClass<Qwen3Row>;
using Qwen35Class = ModelClass<Qwen35Row>;
using Qwen38Class = ModelClass<Qwen38Row>;
using Nemotron3Class = ModelClass<Nemotron3Row>;

// ------------------------------------------------- strip_thinking_from_history (Qwen3, Qwen35)

template <class C>
PyRef strip_thinking_from_history(Object<C>& self) {
  // Reads a member named strip_thinking_from_history from the object's value, so `C`'s value type
  // must have one. Only Qwen3Class and Qwen35Class get this getter below.
  return to_py(self.value.strip_thinking_from_history);
}

// A null setter makes the attribute read-only from Python.
const PyGetSetDef kQwen3GetSet[] = {
    {"strip_thinking_from_history", &getter<Qwen3Class, &strip_thinking_from_history<Qwen3Class>>,
     nullptr, nullptr, nullptr},
};
const PyGetSetDef kQwen35GetSet[] = {
    {"strip_thinking_from_history",
     &getter<Qwen35Class, &strip_thinking_from_history<Qwen35Class>>, nullptr, nullptr, nullptr},
};
// __LINE__ expands here, so both instantiations record the same source line.
template <class C>
StubMethodBlock strip_thinking_stub_block() {
  return {.identity = &C::stub_identity_of,
          .getters = {{"strip_thinking_from_history", &stub_bool}},
          .source_file = "qwen3",
          .source_line = __LINE__};
}
// These link the stub records of the getter blocks, so the generated stubs list the bool attribute
// on Qwen3 and Qwen35.
const StubBlockLink kQwen3Stubs(&strip_thinking_stub_block<Qwen3Class>);
const StubBlockLink kQwen35Stubs(&strip_thinking_stub_block<Qwen35Class>);
const MethodBlock kQwen3Block{.getset = kQwen3GetSet};
const MethodBlock kQwen35Block{.getset = kQwen35GetSet};
// The getter blocks are attached to the model classes' ClassDefs at static initialization.
const BlockRegistration kRegisterQwen3(Qwen3Class::def, kQwen3Block);
const BlockRegistration kRegisterQwen35(Qwen35Class::def, kQwen35Block);

}  // namespace

// Explicit instantiation definitions, so every member of each ModelClass is instantiated in this
// translation unit.
template struct ModelClass<Qwen3Row>;
template struct ModelClass<Qwen35Row>;
template struct ModelClass<Qwen38Row>;
template struct ModelClass<Nemotron3Row>;

// The static ClassDefs are exposed for the module's registration table; the header gives the
// order, with the parser class first.
ClassDef& qwen3_parser_class_def() { return Qwen3Parser::def; }
ClassDef& qwen3_class_def() { return Qwen3Class::def; }
ClassDef& qwen35_class_def() { return Qwen35Class::def; }
ClassDef& qwen38_class_def() { return Qwen38Class::def; }
ClassDef& nemotron3_class_def() { return Nemotron3Class::def; }

}  // namespace ossel::python
