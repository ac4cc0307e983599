// Type-stub records: a machine-readable description of the typed Python API (annotation texts,
// the imports they need, parameter kinds, default texts and docstrings), walked by the stub
// generator (tools/gen_stubs.py) to write the package's .pyi files.
//
// Records are constant data linked into three process-wide registries (classes, enumerations,
// method blocks) by load-time initialisers, like the method blocks of type_object.h. Nothing
// reads them while the module is imported or used: annotation and default producers run only
// when the generator asks for the records (`_ossel_renderers._stub_records()`).
//
// Annotations are derived from declared C++ types by StubType<T> (stub_annotation<T>(form)), so
// the records of a data class or a model class come from the same FieldList that declares its
// fields and parameters (data_class_stubs.h, model_class.h).
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ossel/python/core/py_ref.h"
#include "ossel/python/core/type_object.h"

namespace ossel::python {

struct StubAnnotation {
  std::string text;                               // as the stub shows it
  std::optional<std::string> defining_module;     // module of the type the text names
  std::set<std::string> imports;                  // modules the stub must import
  std::map<std::string, std::string> referenced_names;  // bare class name -> defining module
};

using StubAnnotationProducer = StubAnnotation (*)();
// A default text; never fails ("..." when the value cannot be written).
using StubDefaultProducer = std::string (*)();
using StubModuleProducer = std::optional<std::string> (*)();

// The opaque identity of a class, the same in every record of that class.
struct StubIdentity {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const StubIdentity&, const StubIdentity&) = default;
};
using StubIdentityProducer = StubIdentity (*)();

// The identity of the class defined by `def`: its definition's address and a hash of its name.
StubIdentity stub_identity_from(const ClassDef& def);

struct StubMember {
  const char* name;
  StubAnnotationProducer annotation;
  const char* doc = "";
  StubDefaultProducer default_text = nullptr;
};

enum class StubParameterKind {
  kPositionalOnly = 0,
  kPositionalOrKeyword = 1,
  kKeywordOnly = 2,
  kVarPositional = 3,
  kVarKeyword = 4,
};

struct StubParameter {
  const char* name;
  StubParameterKind kind;
  StubAnnotationProducer annotation;
  StubDefaultProducer default_text = nullptr;  // nullptr: required
  // With a default: the defining module of the declared type, when the annotation is derived
  // from it (nullptr for hand-written annotations).
  StubModuleProducer default_module = nullptr;
};

// A hand-written annotation (and default text) replacing the derived form of one parameter,
// where the declared type says too little (a string that takes a few literals).
struct StubParameterOverride {
  const char* name;
  StubAnnotationProducer annotation;
  StubDefaultProducer default_text = nullptr;  // nullptr: the text of the declared default
};

enum class StubMethodKind { kInstance = 0, kStatic = 1, kClass = 2, kConstructor = 3 };

struct StubMethod {
  const char* name;
  std::vector<StubParameter> parameters;
  StubAnnotationProducer returns;
  const char* doc = "";
  StubMethodKind kind = StubMethodKind::kInstance;
};

struct StubMethodBlock {
  StubIdentityProducer identity;
  std::vector<StubMember> getters;
  std::vector<StubMember> setters;
  std::vector<StubMethod> methods;
  const char* source_file;
  int source_line;
  // Members that exist at run time but carry no record (union-typed attributes, `copy` of a
  // class whose record leaves it out): the generator writes them from the same tables.
  std::vector<StubMember> unrecorded_getters = {};
  std::vector<StubMethod> unrecorded_methods = {};
};

struct StubClass {
  std::string module;
  std::string name;
  const char* doc;
  std::vector<StubMember> getters;
  std::vector<StubMember> setters;
  std::vector<StubAnnotationProducer> bases;
  bool has_eq = false;
  bool has_ord = false;
  bool has_hash = false;
  bool has_str = false;
  bool subclassable = false;
  StubIdentityProducer identity;
  std::vector<StubMember> unrecorded_getters = {};
};

struct StubEnum {
  StubIdentityProducer identity;
  std::string name;
  const char* doc;
  std::string module;
  std::vector<std::pair<std::string, std::string>> variants;  // (name, docstring), id order
};

// A record linked into the process-wide registry of its kind when the library loads. The link
// holds the record's producer, so loading does no work beyond linking; the generator calls the
// producer, which builds a fresh record.
template <class Record>
class StubLink {
 public:
  using Producer = Record (*)();
  explicit StubLink(Producer make) noexcept : make_(make) {
    next_ = head().load(std::memory_order_relaxed);
    while (!head().compare_exchange_weak(next_, this, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
  }
  StubLink(const StubLink&) = delete;
  StubLink& operator=(const StubLink&) = delete;

  Record record() const { return make_(); }
  const StubLink* next() const noexcept { return next_; }
  static const StubLink* first() noexcept { return head().load(std::memory_order_acquire); }

 private:
  static std::atomic<const StubLink*>& head() noexcept {
    static constinit std::atomic<const StubLink*> registry{nullptr};
    return registry;
  }
  Producer make_;
  const StubLink* next_ = nullptr;
};

using StubClassLink = StubLink<StubClass>;
using StubEnumLink = StubLink<StubEnum>;
using StubBlockLink = StubLink<StubMethodBlock>;

// `block`, after naming the stub links that describe it: a block defined in a template links its
// records exactly when a class uses the block.
template <class... Links>
constexpr MethodBlock with_stub_links(MethodBlock block, const Links&...) {
  return block;
}

// ------------------------------------------------------------------------ annotation texts

enum class StubForm { kInput, kOutput };

StubAnnotation stub_builtin(std::string_view name);           // "builtins.<name>"
StubAnnotation stub_class_annotation(std::string_view qualified_name);
StubAnnotation stub_optional(StubAnnotation inner);
StubAnnotation stub_list(StubAnnotation inner, StubForm form);
StubAnnotation stub_keep_or_replace(StubAnnotation inner);    // "<inner> | types.EllipsisType"
// A hand-written annotation: the text and its imports, nothing else.
StubAnnotation stub_text(std::string_view text, std::initializer_list<std::string_view> imports);
// Bare class names of ossel_renderers.chat joined by " | ", imported from `chat`.
StubAnnotation stub_chat_union(std::initializer_list<std::string_view> names);

// The union texts shared by several records.
StubAnnotation stub_content_union();
StubAnnotation stub_span_union();
StubAnnotation stub_streaming_content_union();
StubAnnotation stub_parse_update_union();

// StubType<T>::get(form): the annotation of a declared type T. Specialised for the value types
// with a class (class_converter.h, enum_class.h) and for the module's special types.
template <class T, class Enable = void>
struct StubType;

template <>
struct StubType<std::string> {
  static StubAnnotation get(StubForm) { return stub_builtin("str"); }
};
template <>
struct StubType<bool> {
  static StubAnnotation get(StubForm) { return stub_builtin("bool"); }
};
template <class T>
struct StubType<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static StubAnnotation get(StubForm) { return stub_builtin("int"); }
};
template <class T>
struct StubType<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static StubAnnotation get(StubForm) { return stub_builtin("float"); }
};
template <class T>
struct StubType<std::optional<T>> {
  static StubAnnotation get(StubForm form) { return stub_optional(StubType<T>::get(form)); }
};
template <class T>
struct StubType<std::vector<T>> {
  static StubAnnotation get(StubForm form) { return stub_list(StubType<T>::get(form), form); }
};

template <class T>
StubAnnotation stub_annotation(StubForm form) {
  return StubType<T>::get(form);
}
template <class T, StubForm Form>
StubAnnotation stub_annotation_of() {
  return StubType<T>::get(Form);
}
template <class T>
StubAnnotation stub_keep_or_replace_of() {
  return stub_keep_or_replace(StubType<T>::get(StubForm::kInput));
}

// Annotation producers of the hand-written texts that several records share.
StubAnnotation stub_none();
StubAnnotation stub_self();
StubAnnotation stub_any();
StubAnnotation stub_str();
StubAnnotation stub_int();
StubAnnotation stub_bool();
StubAnnotation stub_bytes();
StubAnnotation stub_dict();
StubAnnotation stub_list_object();
// The class annotation of the class whose traits are C.
template <class C>
StubAnnotation stub_class_of() {
  return stub_class_annotation(C::def.qualified_name);
}

// ------------------------------------------------------------------- records of method tables

template <class C>
StubIdentity stub_identity_of() {
  return stub_identity_from(C::def);
}

// The docstring Python shows for a table docstring: the text after its signature line.
const char* stub_doc(const char* doc);

// The record of a method-table entry: its name, its kind (METH_STATIC, METH_CLASS) and its
// docstring come from the entry itself.
StubMethod stub_method(const PyMethodDef& def, std::vector<StubParameter> parameters,
                       StubAnnotationProducer returns);
// A required positional-or-keyword parameter.
StubParameter stub_parameter(const char* name, StubAnnotationProducer annotation);
// The record of an attribute-table entry (name and docstring from the entry).
StubMember stub_member(const PyGetSetDef& def, StubAnnotationProducer annotation);

// ------------------------------------------------------------------------------ default texts

// The default texts of rule "absent value" and of a keep marker.
std::string stub_default_none();
std::string stub_default_ellipsis();
std::optional<std::string> stub_no_module();

// The default text of a value: converted to its Python object as the API converts it, then
// written (a non-finite float as float('...'), builtin values by repr, other objects by a repr
// that evaluates back to an equal object), "..." on any failure. Takes the interpreter lock.
std::string stub_default_text(PyRef (*convert)());


// ------------------------------------------------------------------------------ the accessor

// The three registries as Python objects (lists of dicts), for the generator.
PyRef stub_records_to_py();
const PyMethodDef& stub_records_def();

}  // namespace ossel::python
