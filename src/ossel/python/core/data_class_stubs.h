// The type-stub records of a data class, derived from the FieldList tables that declare its
// fields, constructor and `copy` (data_class.h), so a field added to a table is in the stubs.
//
// A field's annotation is StubType<its type> unless its conversion Conv says otherwise with
//   static StubAnnotation stub_annotation(StubForm form);
// A conversion that also declares `static constexpr bool kStubRecorded = false;` (the union-typed
// attributes) leaves its field without a record; the generator still writes it, as an
// unrecorded member. `kStubTakesKeep` says an omitted constructor argument is the keep marker. A class's traits may add:
//   static constexpr bool kStubCopyRecorded = false;   `copy` exists but has no record
//   static constexpr const char* kStubSourceFile / kStubSourceLine;  where its block begins
// The class record and the block record of the family's members are linked when the class
// registers DataClassBlock<C> (data_class_persist.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ossel/python/core/data_class.h"
#include "ossel/python/core/stub_records.h"

namespace ossel::python {

// A value with a class of this module annotates as that class.
template <class T>
  requires HasClass<T>
struct StubType<T, void> {
  static StubAnnotation get(StubForm) {
    return stub_class_annotation(ClassOf<T>::type::def.qualified_name);
  }
};

template <class F, StubForm Form>
StubAnnotation stub_field_annotation() {
  if constexpr (requires { F::Conv::stub_annotation(Form); }) {
    return F::Conv::stub_annotation(Form);
  } else {
    return stub_annotation<typename F::Type>(Form);
  }
}

// A `copy` parameter: the input form and the argument that keeps the field (Ellipsis, or None).
template <class F, CopyKeep Keep>
StubAnnotation stub_field_keep_or_replace() {
  StubAnnotation inner = stub_field_annotation<F, StubForm::kInput>();
  if constexpr (Keep == CopyKeep::kNone) {
    if (inner.text.starts_with("typing.Optional[")) return inner;
    return stub_optional(std::move(inner));
  } else {
    return stub_keep_or_replace(std::move(inner));
  }
}

template <class F>
constexpr bool stub_recorded() {
  if constexpr (requires { F::Conv::kStubRecorded; }) {
    return F::Conv::kStubRecorded;
  } else {
    return true;
  }
}

// The records of DataClass<C>.
template <class C>
struct DataClassStubs {
  using Family = DataClass<C>;
  using Value = typename C::Value;

  static StubIdentity identity() { return stub_identity_from(C::def); }
  static StubAnnotation self_annotation() { return stub_class_annotation(C::def.qualified_name); }

  template <class F>
  static StubMember member(StubForm form) {
    return {F::c_name, form == StubForm::kInput ? &stub_field_annotation<F, StubForm::kInput>
                                                : &stub_field_annotation<F, StubForm::kOutput>};
  }

  // The text of the field's value in `Value{}`: the default of an omitted constructor argument.
  template <class F>
  static std::string field_default() {
    return stub_default_text([]() -> PyRef {
      Value value{};
      return F::Conv::to(F::of(value));
    });
  }

  template <class F>
  static std::optional<std::string> field_module() {
    return stub_field_annotation<F, StubForm::kInput>().defining_module;
  }

  static StubClass class_record() {
    StubClass record{.module = std::string(C::def.module_name()),
                     .name = std::string(C::def.name()),
                     .doc = "",
                     .has_eq = true,
                     .identity = &identity};
    [&]<class... F>(FieldList<F...>) {
      (
          [&] {
            if constexpr (stub_recorded<F>()) {
              record.getters.push_back(member<F>(StubForm::kOutput));
              if constexpr (F::kWritable) record.setters.push_back(member<F>(StubForm::kInput));
            } else {
              record.unrecorded_getters.push_back(member<F>(StubForm::kOutput));
            }
          }(),
          ...);
    }(typename Family::Fields{});
    return record;
  }

  static StubMethod constructor() {
    StubMethod method{.name = "__new__",
                      .returns = &self_annotation,
                      .kind = StubMethodKind::kConstructor};
    constexpr std::size_t kRequired = detail::new_required<C>();
    [&]<class... F>(FieldList<F...>) {
      [[maybe_unused]] std::size_t index = 0;
      (
          [&] {
            StubParameter parameter{F::c_name, StubParameterKind::kPositionalOrKeyword,
                                    &stub_field_annotation<F, StubForm::kInput>};
            if constexpr (requires { F::Conv::stub_parameter_annotation(); }) {
              parameter.annotation = &F::Conv::stub_parameter_annotation;
            }
            if (index++ >= kRequired) {
              if constexpr (requires { F::Conv::kStubTakesKeep; }) {
                // An omitted union argument is the keep marker.
                parameter.annotation = &stub_field_keep_or_replace<F, CopyKeep::kEllipsis>;
                parameter.default_text = &stub_default_ellipsis;
              } else {
                parameter.default_text = &field_default<F>;
              }
              parameter.default_module = &field_module<F>;
            }
            method.parameters.push_back(parameter);
          }(),
          ...);
    }(typename Family::NewFields{});
    return method;
  }

  static StubMethod copy() {
    StubMethod method{.name = "copy", .returns = &self_annotation};
    [&]<class... F>(FieldList<F...>) {
      (method.parameters.push_back({F::c_name, StubParameterKind::kPositionalOrKeyword,
                                    &stub_field_keep_or_replace<F, Family::kCopyKeep>,
                                    Family::kCopyKeep == CopyKeep::kNone ? &stub_default_none
                                                                        : &stub_default_ellipsis,
                                    &stub_no_module}),
       ...);
    }(typename Family::CopyFields{});
    return method;
  }

  static StubMethod repr() { return {.name = "__repr__", .returns = &stub_str}; }

  // The members of the family without records: `default`, pickling and state.
  static std::vector<StubMethod> unrecorded_methods() {
    std::vector<StubMethod> methods = {
        {.name = "default", .returns = &self_annotation, .kind = StubMethodKind::kStatic},
        {.name = "__reduce__", .returns = &reduce_annotation},
        {.name = "ossel_unpickle_from_bytes",
         .parameters = {{"x", StubParameterKind::kPositionalOrKeyword, &stub_bytes}},
         .returns = &self_annotation,
         .kind = StubMethodKind::kStatic},
        {.name = "__getstate__", .returns = &stub_any},
        {.name = "__setstate__",
         .parameters = {{"state", StubParameterKind::kPositionalOrKeyword, &stub_any}},
         .returns = &stub_none},
        {.name = "__getnewargs__", .returns = &getnewargs_annotation},
    };
    if constexpr (!copy_recorded()) methods.insert(methods.begin(), copy());
    return methods;
  }

  static StubAnnotation reduce_annotation() {
    return stub_text("tuple[typing.Any, ...]", {"typing"});
  }
  static StubAnnotation getnewargs_annotation() {
    return stub_text("tuple[typing.Any, ...]", {"typing"});
  }

  static constexpr bool copy_recorded() {
    if constexpr (requires { C::kStubCopyRecorded; }) {
      return C::kStubCopyRecorded;
    } else {
      return true;
    }
  }

  static StubMethodBlock block(bool with_constructor) {
    StubMethodBlock record{.identity = &identity,
                           .source_file = source_file(),
                           .source_line = source_line(),
                           .unrecorded_methods = unrecorded_methods()};
    if (with_constructor) record.methods.push_back(constructor());
    if constexpr (copy_recorded()) record.methods.push_back(copy());
    record.methods.push_back(repr());
    return record;
  }
  static StubMethodBlock block_with_constructor() { return block(true); }
  static StubMethodBlock block_without_constructor() { return block(false); }

  static constexpr const char* source_file() {
    if constexpr (requires { C::kStubSourceFile; }) {
      return C::kStubSourceFile;
    } else {
      return "chat_public";
    }
  }
  static constexpr int source_line() {
    if constexpr (requires { C::kStubSourceLine; }) {
      return C::kStubSourceLine;
    } else {
      return 0;
    }
  }
};

}  // namespace ossel::python
