// The model classes: final subclasses of `_RendererBase`, one per Python model class, generated
// from one table (a "row") per class. A family writes only its rows and its parser row; the
// constructor, argument binding and conversion, presets, `__reduce__`, the thread checks and
// everything of `_RendererBase` and `_ParserBase` are generic. `__reduce__` alone runs on any
// thread, so that a worker pool can take a renderer as a task argument.
//
// A row M is a struct with:
//
//   static constexpr const char* kQualifiedName = "ossel_renderers.renderers.Qwen35";
//   static constexpr const char* kSignature =     // the class's text signature
//       "Qwen35(strip_thinking_from_history=True, enable_thinking=True)\n--\n\n";
//   static constexpr const char* kDoc = "...";   (optional) what the class renders and the
//       rules particular to it; the class docstring is the signature, this text, then the
//       text every model class shares (kCommonDoc). A preset's docstring is its signature
//       and a shared line.
//   static constexpr const char* kBackingName = "ossel_renderers::qwen3::PyQwen35";
//       (names the object's level in the thread-binding messages)
//
//   struct Settings {                 // the kept constructor arguments; the member
//     bool strip_thinking_from_history = true;   // initialisers are the parameter defaults
//     bool enable_thinking = true;
//   };
//   using Params = FieldList<Field<"strip_thinking_from_history",
//                                  &Settings::strip_thinking_from_history>,
//                            Field<"enable_thinking", &Settings::enable_thinking>>;
//       The constructor's parameters in constructor order, all positional-or-keyword. Each is
//       converted by Converter<its type> (bool accepts NumPy booleans; std::optional<T> takes
//       None; std::string takes str), in this order, the first refusal ending the call. An
//       omitted parameter keeps its default. `__reduce__` gives (type(self), the parameters in
//       this order, converted back), so unpickling repeats every check.
//   static constexpr std::size_t kRequiredCount = 0;   (optional; leading required parameters)
//
//   static PyResult<void> complete(Settings& settings);
//       (optional) fills the defaults that are computed at construction (today's date), after
//       conversion and before `check`; the object keeps the filled settings, so `__reduce__`
//       gives the computed values. Python errors propagate.
//   static PyResult<void> check(const Settings& settings);
//       (optional) the constructor's value checks after conversion; refuse a value with
//       `return refuse_value("...")` (a ValueError with that message).
//   static PyResult<ModelParts> build(const Settings& settings);
//       The format renderer and the Python tokenizer object, sharing one tokenizer value:
//       usually `model_parts(TokenizerClassId::kQwen35, [&] { return <the family's construction
//       path>(<options of settings>); })`. Python errors propagate.
//
//   using Parser = Qwen3Parser;                 // a ParserClass<...> (parser_base.h)
//   static constexpr ParseErrorConverter kConvertParseError = &parse_error_to_py;  (optional;
//       parse_error_to_py when absent)
//
//   using Presets = PresetList<                 (optional)
//       Preset<"disable_thinking", "disable_thinking($cls, strip_thinking_from_history=True)",
//              &disable_thinking_settings, "strip_thinking_from_history">>;
//       A preset is a classmethod whose parameters (all optional, positional-or-keyword) are
//       bound generically; its Make function `PyResult<Settings> (*)(const Args&)` converts
//       them (`arg_or<bool>(args, 0, true)`) and returns the settings, and the class the preset
//       was invoked on is then called with the parameters of those settings, positionally.
//
// The class is `ModelClass<M>`. The family's .cc instantiates it once with
//   template struct ModelClass<Qwen35Row>;
// (which also registers its generated members), and module.cc registers `ModelClass<M>::def`
// with a kClass row after the family's parser row (a kBuiltType row). Members particular to one
// class (a getter) are a method block registered on `ModelClass<M>::def` in the family's file;
// its bodies read the settings through `Object<ModelClass<M>>::value` and the base state
// through `ModelClass<M>::renderer_of`.
#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ossel/python/core/data_class.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/core/data_class_stubs.h"
#include "ossel/python/core/gil.h"
#include "ossel/python/models/renderer_base.h"
#include "ossel/python/models/tokenizer_classes.h"

namespace ossel::python {

// What a row's build returns.
struct ModelParts {
  std::unique_ptr<const ChatRenderer> renderer;
  PyRef tokenizer;  // a Tokenizer object holding the renderer's tokenizer
};

// The process-wide tokenizer of a tokenizer class and a new Python object of that class
// holding it.
struct ModelTokenizer {
  SharedTokenizer shared;
  PyRef object;
};
PyResult<ModelTokenizer> model_tokenizer(TokenizerClassId id);

// A row's build from its family's construction path: `make()` returns StatusOr<R> for a
// ChatRenderer type R and runs with the interpreter lock released (it may build a process-wide
// tokenizer, which calls no Python); a failure is ValueError with the Status text. The
// renderer's tokenizer goes into a new object of `tokenizer_class`.
template <class Make>
PyResult<ModelParts> model_parts(TokenizerClassId tokenizer_class, Make&& make) {
  auto renderer = [&] {
    GilRelease release;
    return std::forward<Make>(make)();
  }();
  if (!renderer) {
    raise_message(PyExc_ValueError, renderer.error().to_string());
    return raised();
  }
  PyResult<PyRef> tokenizer = wrap_tokenizer_object(tokenizer_class, renderer->tokenizer());
  if (!tokenizer) return raised();
  using Renderer = std::remove_cvref_t<decltype(*renderer)>;
  return ModelParts{std::make_unique<Renderer>(std::move(*renderer)), std::move(*tokenizer)};
}

// Raises ValueError with `message` and returns raised(): how a row's check refuses a value.
inline PyResult<void> refuse_value(std::string_view message) {
  raise_message(PyExc_ValueError, message);
  return raised();
}

template <FixedString Name, FixedString Signature, auto Make, FixedString... Params>
struct Preset {
  static constexpr std::string_view kName = Name.view();
  static constexpr const char* kCName = Name.data;
  static constexpr const char* kSignature = Signature.data;
  static constexpr std::array<std::string_view, sizeof...(Params)> kParams = {Params.view()...};
  static constexpr auto kMake = Make;
};

template <class... P>
struct PresetList {};

namespace detail {

// The concatenation of texts known at compile time, NUL-terminated: generated docstrings.
template <const std::string_view&... Parts>
struct JoinedText {
  static constexpr std::size_t kLength = (Parts.size() + ...);
  static constexpr std::array<char, kLength + 1> kText = [] {
    std::array<char, kLength + 1> text{};
    std::size_t n = 0;
    ((std::copy(Parts.begin(), Parts.end(), text.begin() + n), n += Parts.size()), ...);
    return text;
  }();
};

// What every model class's docstring says after its own text.
inline constexpr std::string_view kModelCommonDoc =
    "A renderer: `render_for_sft(messages)` returns the conversation's training examples,\n"
    "`render_for_completion(messages)` the prompt's token spans and a parser for the sampled\n"
    "reply, `stop()` the stop condition, `tokenizer` the model's tokenizer. It belongs to\n"
    "the thread that made it, except for pickling: it pickles, on any thread, as its class\n"
    "and constructor arguments, so a worker pool can take it as a task argument.";
inline constexpr std::string_view kPresetDocHead = "Preset: a `";
inline constexpr std::string_view kPresetDocTail =
    "` built with the arguments this preset fixes (the result's\n"
    "`__reduce__()[1]` shows them).";

template <class M>
struct PresetsOf {
  using type = PresetList<>;
};
template <class M>
  requires requires { typename M::Presets; }
struct PresetsOf<M> {
  using type = typename M::Presets;
};
}  // namespace detail

template <class M>
struct ModelClass {
  using Value = typename M::Settings;
  using Base = RendererBaseClass;
  static constexpr bool kThreadBound = true;
  static constexpr const char* kBackingName = M::kBackingName;
  static constexpr std::string_view kName = bare_name(M::kQualifiedName);
  static ClassDef def;

  // The class docstring: the signature, the row's own text, the text every model class shares.
  static constexpr std::string_view kSignatureText = M::kSignature;
  static constexpr std::string_view kOwnDoc = [] {
    if constexpr (requires { M::kDoc; }) {
      return std::string_view(M::kDoc);
    } else {
      return std::string_view();
    }
  }();
  static constexpr std::string_view kOwnDocBreak = kOwnDoc.empty() ? "" : "\n\n";
  static constexpr const auto& kDoc =
      detail::JoinedText<kSignatureText, kOwnDoc, kOwnDocBreak, detail::kModelCommonDoc>::kText;

  using Settings = typename M::Settings;
  using Params = typename M::Params;

  static constexpr std::size_t kRequiredCount = [] {
    if constexpr (requires { M::kRequiredCount; }) {
      return M::kRequiredCount;
    } else {
      return std::size_t{0};
    }
  }();
  static constexpr ParseErrorConverter kConvertParseError = [] {
    if constexpr (requires { M::kConvertParseError; }) {
      return M::kConvertParseError;
    } else {
      return &parse_error_to_py;
    }
  }();

  // The `_RendererBase` state of an object of this class.
  static const PyRenderer& renderer_of(Object<ModelClass>& self) {
    return static_cast<Object<RendererBaseClass>&>(self).value;
  }

  // ------------------------------------------------------------------------- construction

  static constexpr ArgSpec kNewSpec{.class_name = kName,
                                    .function = "__new__",
                                    .positional = Params::kNames,
                                    .required = kRequiredCount};

  static PyResult<Settings> convert(const Args& args) {
    Settings settings{};
    bool converted = [&]<class... F>(FieldList<F...>) {
      [[maybe_unused]] std::size_t index = 0;
      return ([&] {
        std::size_t at = index++;
        if (!args.has(at)) return true;
        PyResult<typename F::Type> value = arg<typename F::Type>(args, at);
        if (!value) return false;
        F::of(settings) = std::move(*value);
        return true;
      }() && ...);
    }(Params{});
    if (!converted) return raised();
    if constexpr (requires { M::complete(settings); }) {
      if (!M::complete(settings)) return raised();
    }
    if constexpr (requires { M::check(settings); }) {
      if (!M::check(settings)) return raised();
    }
    return settings;
  }

  static PyRef construct(PyTypeObject* type, const Args& args) {
    PyResult<Settings> settings = convert(args);
    if (!settings) return {};
    PyResult<ModelParts> parts = M::build(*settings);
    if (!parts) return {};
    return create_object<ModelClass>(
        type, std::move(*settings),
        PyRenderer::make(std::move(parts->renderer), std::move(parts->tokenizer),
                         kConvertParseError, &M::Parser::create));
  }

  // ------------------------------------------------------------------ pickling and presets

  // The constructor's arguments, in parameter order, from the kept settings.
  static PyRef arguments(const Settings& settings) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(Params::kCount)));
    if (!tuple) return {};
    bool filled = [&]<class... F>(FieldList<F...>) {
      [[maybe_unused]] Py_ssize_t index = 0;
      return ([&] {
        PyRef item = to_py(F::of(settings));
        if (!item) return false;
        PyTuple_SET_ITEM(tuple.get(), index++, item.release());
        return true;
      }() && ...);
    }(Params{});
    if (!filled) return {};
    return tuple;
  }

  // (type(self), the constructor's arguments); runs on any thread (renderer_base.h).
  static PyRef reduce(Object<ModelClass>& self) {
    PyRef args = arguments(self.value);
    if (!args) return {};
    return PyRef::steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(&self)), args.get()));
  }

  template <class P>
  struct PresetEntry {
    static constexpr ArgSpec kSpec{
        .class_name = kName, .function = P::kName, .positional = P::kParams, .required = 0};
    static PyRef call(PyTypeObject* cls, const Args& args) {
      PyResult<Settings> settings = P::kMake(args);
      if (!settings) return {};
      PyRef positional = arguments(*settings);
      if (!positional) return {};
      return PyRef::steal(PyObject_Call(reinterpret_cast<PyObject*>(cls), positional.get(), nullptr));
    }
    static constexpr std::string_view kSignatureText = P::kSignature;
    static constexpr const auto& kDoc =
        detail::JoinedText<kSignatureText, detail::kPresetDocHead, kName,
                           detail::kPresetDocTail>::kText;
    static PyMethodDef method() {
      return {P::kCName, as_method(&classmethod_fastcall<kSpec, &call>),
              METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kDoc.data()};
    }
  };

  static inline const auto kMethods = []<class... P>(PresetList<P...>) {
    return std::array<PyMethodDef, sizeof...(P) + 1>{
        renderer_reduce_method<ModelClass, &reduce>(),
        PresetEntry<P>::method()...};
  }(typename detail::PresetsOf<M>::type{});
  static inline const PyType_Slot kSlots[] = {
      {Py_tp_new, as_slot(&constructor<kNewSpec, &construct>)},
  };
  // ------------------------------------------------------------------ type-stub records
  //
  // The class and its generated block, from Params and Presets. A row may replace the derived
  // annotation of a parameter with
  //   static constexpr StubParameterOverride kStubParameters[] = {{"name", &annotation, &text}};

  static StubIdentity stub_identity_of() { return stub_identity_from(def); }

  static StubClass stub_class() {
    return {.module = std::string(def.module_name()),
            .name = std::string(def.name()),
            .doc = "",
            .bases = {&stub_class_of<RendererBaseClass>},
            .identity = &stub_identity_of};
  }

  template <class F>
  static std::string stub_default() {
    return stub_default_text([]() -> PyRef {
      Settings settings{};
      return to_py(F::of(settings));
    });
  }

  template <class F>
  static StubParameter stub_parameter(bool required) {
    StubParameter parameter{F::c_name, StubParameterKind::kPositionalOrKeyword, &stub_any};
    // A type without a derived annotation (a Python object kept as given) must be overridden.
    if constexpr (requires { StubType<typename F::Type>::get(StubForm::kInput); }) {
      parameter.annotation = &stub_field_annotation<F, StubForm::kInput>;
    }
    if (!required) {
      parameter.default_text = &stub_default<F>;
      parameter.default_module = &stub_no_module;
    }
    if constexpr (requires { M::kStubParameters; }) {
      for (const StubParameterOverride& given : M::kStubParameters) {
        if (F::name != given.name) continue;
        parameter.annotation = given.annotation;
        parameter.default_module = nullptr;
        if (!required && given.default_text != nullptr) parameter.default_text = given.default_text;
      }
    }
    return parameter;
  }

  static std::vector<StubParameter> stub_constructor_parameters() {
    std::vector<StubParameter> parameters;
    [&]<class... F>(FieldList<F...>) {
      (parameters.push_back(stub_parameter<F>(parameters.size() < kRequiredCount)), ...);
    }(Params{});
    return parameters;
  }

  // The family file of the row ("qwen3" of "ossel_renderers::qwen3::PyQwen35Renderer").
  static const char* stub_source_file() {
    static const std::string file = [] {
      std::string_view name = M::kBackingName;
      std::size_t start = name.find("::");
      if (start == std::string_view::npos) return std::string("renderer");
      start += 2;
      return std::string(name.substr(start, name.find("::", start) - start));
    }();
    return file.c_str();
  }

  static StubMethodBlock stub_block() {
    StubMethodBlock block{.identity = &stub_identity_of,
                          .source_file = stub_source_file(),
                          .source_line = 0};
    std::vector<StubParameter> constructor = stub_constructor_parameters();
    block.methods.push_back({.name = "__new__",
                             .parameters = constructor,
                             .returns = &stub_none,
                             .kind = StubMethodKind::kConstructor});
    [&]<class... P>(PresetList<P...>) {
      (
          [&] {
            StubMethod preset{.name = P::kCName,
                              .returns = &stub_self,
                              .kind = StubMethodKind::kClass};
            for (std::string_view name : P::kParams) {
              for (const StubParameter& parameter : constructor) {
                if (name == parameter.name) preset.parameters.push_back(parameter);
              }
            }
            block.methods.push_back(std::move(preset));
          }(),
          ...);
    }(typename detail::PresetsOf<M>::type{});
    block.unrecorded_methods.push_back({.name = "__reduce__", .returns = &stub_reduce});
    return block;
  }
  static StubAnnotation stub_reduce() { return stub_text("tuple[typing.Any, ...]", {"typing"}); }

  // Rows of classes outside the public API (the test classes) say kStubRecorded = false.
  static constexpr bool kStubRecorded = [] {
    if constexpr (requires { M::kStubRecorded; }) {
      return M::kStubRecorded;
    } else {
      return true;
    }
  }();
  static inline const std::optional<StubClassLink> kStubClass =
      kStubRecorded ? std::optional<StubClassLink>(std::in_place, &stub_class) : std::nullopt;
  static inline const std::optional<StubBlockLink> kStubBlock =
      kStubRecorded ? std::optional<StubBlockLink>(std::in_place, &stub_block) : std::nullopt;

  static inline const MethodBlock kBlock =
      with_stub_links(MethodBlock{.methods = kMethods, .slots = kSlots}, kStubClass, kStubBlock);
  static inline const BlockRegistration kRegistration{def, kBlock};
};

template <class M>
constinit ClassDef ModelClass<M>::def =
    class_def<ModelClass<M>>(M::kQualifiedName, ModelClass<M>::kDoc.data(), /*subclassable=*/false);

}  // namespace ossel::python
