// ToolSpecJson and ToolDeclareJson. The ToolSpecJson constructor alone takes `parameters` as a
// dict and stores the compact text Python's json module writes for it (insertion order kept,
// non-ASCII unescaped); its attributes, `copy` and state take and store text unchanged.
#include "ossel/python/chat/tool_spec_classes.h"

#include "ossel/python/core/data_class_persist.h"

namespace ossel::python {
namespace {

// json.dumps(parameters, separators=(",", ":"), ensure_ascii=False), `json` imported at the
// call; an exception of the import or of dumps propagates unchanged.
PyResult<std::string> dump_parameters(PyObject* parameters) {
  // After the first import, json comes from sys.modules, so importing on every call costs a lookup
  // and not a reload.
  PyRef json = PyRef::steal(PyImport_ImportModule("json"));
  if (!json) return raised();
  PyRef dumps = PyRef::steal(PyObject_GetAttrString(json.get(), "dumps"));
  if (!dumps) return raised();
  // PyTuple_Pack takes its own reference to parameters, and the caller's reference stays borrowed.
  PyRef positional = PyRef::steal(PyTuple_Pack(1, parameters));
  PyRef keywords = PyRef::steal(Py_BuildValue("{s:(ss),s:O}", "separators", ",", ":",
                                              "ensure_ascii", Py_False));
  // Either build can fail with MemoryError set, and one check covers both.
  if (!positional || !keywords) return raised();
  PyRef text = PyRef::steal(PyObject_Call(dumps.get(), positional.get(), keywords.get()));
  if (!text) return raised();
  // dumps returns a str, which this converts to UTF-8. For example, {"b": 1, "a": "é"} is stored
  // as {"b":1,"a":"é"} with key order unchanged.
  return from_py<std::string>(text.get());
}

// The order sets the indexes 0 to 3 that construct_spec reads. required = 4 makes every parameter
// mandatory.
constexpr std::string_view kSpecParams[] = {"type_name", "name", "description", "parameters"};
constexpr ArgSpec kSpecNewSpec{
    .class_name = "ToolSpecJson", .function = "__new__", .positional = kSpecParams, .required = 4};

PyRef construct_spec(PyTypeObject* type, const Args& args) {
  ToolSpecJson spec;
  // Indexes 0, 1 and 2 fill the three text fields in order. The first one that fails conversion
  // returns an empty reference with its TypeError set, and the later fields are not read.
  for (auto [index, field] : {std::pair{0, &spec.type_name}, std::pair{1, &spec.name},
                              std::pair{2, &spec.description}}) {
    PyResult<std::string> text = arg<std::string>(args, static_cast<std::size_t>(index));
    if (!text) return {};
    *field = std::move(*text);
  }
  // PyDict_Check also accepts dict subclasses. Any other value is refused before json is imported,
  // so a list that dumps would serialize is never stored. The added note names the parameter,
  // "parameters".
  if (!PyDict_Check(args[3])) {
    raise_not_instance(args[3], "dict");
    add_argument_note(args.name(3));
    return {};
  }
  // A failure here, such as a value that is not JSON-serializable, propagates the exception raised
  // by dumps.
  PyResult<std::string> parameters = dump_parameters(args[3]);
  if (!parameters) return {};
  spec.parameters = std::move(*parameters);
  return create_object<ToolSpecJsonClass>(type, std::move(spec));
}

// The tp_new of ToolSpecJson matches its arguments against kSpecNewSpec and then runs
// construct_spec.
const PyType_Slot kSpecNew[] = {{Py_tp_new, as_slot(&constructor<kSpecNewSpec, &construct_spec>)}};
const MethodBlock kSpecConstructor{.slots = kSpecNew};

const BlockRegistration kRegisterSpecConstructor(ToolSpecJsonClass::def, kSpecConstructor);

// The constructor takes `parameters` as a dict (kept as its JSON text).
StubMethodBlock spec_constructor_stubs() {
  // The stub parameters must keep the names and order of kSpecParams. Only parameters is typed as
  // a dict.
  return {.identity = &stub_identity_of<ToolSpecJsonClass>,
          .methods = {{.name = "__new__",
                       .parameters = {stub_parameter("type_name", &stub_str),
                                      stub_parameter("name", &stub_str),
                                      stub_parameter("description", &stub_str),
                                      stub_parameter("parameters", &stub_dict)},
                       .returns = &stub_class_of<ToolSpecJsonClass>,
                       .kind = StubMethodKind::kConstructor}},
          .source_file = "chat_public_impl",
          .source_line = __LINE__};
}
const StubBlockLink kSpecConstructorStubs(&spec_constructor_stubs);
// ToolSpecJson takes the block variant without a constructor because its tp_new comes from
// kSpecNew above. ToolDeclareJson takes the full block.
const BlockRegistration kRegisterSpec(ToolSpecJsonClass::def,
                                      DataClassBlock<ToolSpecJsonClass>::kBlockWithoutConstructor);
const BlockRegistration kRegisterDeclare(ToolDeclareJsonClass::def,
                                         DataClassBlock<ToolDeclareJsonClass>::kBlock);

}  // namespace

// Both definitions are constinit so that the registrations above can refer to them at any point in
// static initialization.
constinit ClassDef ToolSpecJsonClass::def = class_def<ToolSpecJsonClass>(
    "ossel_renderers.chat.ToolSpecJson",
    "ToolSpecJson(type_name, name, description, parameters)\n--\n\n"
    "One declared tool: its type (\"function\"), name, description and JSON-schema parameters\n"
    "(a dict, kept as JSON text).",
    /*subclassable=*/false, &DataClass<ToolSpecJsonClass>::kGenerated);
constinit ClassDef ToolDeclareJsonClass::def = class_def<ToolDeclareJsonClass>(
    "ossel_renderers.chat.ToolDeclareJson",
    "ToolDeclareJson(tool_specs)\n--\n\n"
    "Message content: the tools a conversation declares (a list of ToolSpecJson), usually in\n"
    "a system message.",
    /*subclassable=*/false, &DataClass<ToolDeclareJsonClass>::kGenerated);

}  // namespace ossel::python
