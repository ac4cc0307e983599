// ToolMetadata: one metadata pair of a tool call, the reference member of the data-class family.
#include "ossel/python/chat/chat_classes.h"
#include "ossel/python/core/data_class_persist.h"

namespace ossel::python {
namespace {

using Family = DataClass<ToolMetadataClass>;
using Persist = DataClassPersist<ToolMetadataClass>;

// The core block gives ToolMetadata its copy method and its construction and repr slots; the
// family block below adds pickling, state and default methods to the same class definition.
const PyMethodDef kCoreMethods[] = {Family::copy_method()};
const PyType_Slot kCoreSlots[] = {Family::new_slot(), Family::repr_slot()};
const MethodBlock kCoreBlock{.methods = kCoreMethods, .slots = kCoreSlots};
// Both registrations are namespace-scope constants that point at ToolMetadataClass::def, so one
// class definition receives two blocks.
const BlockRegistration kRegisterCore(ToolMetadataClass::def, kCoreBlock);

const PyMethodDef kFamilyMethods[] = {
    Persist::reduce_method(),   Persist::unpickle_method(), Family::default_method(),
    Persist::getstate_method(), Persist::setstate_method(), Family::getnewargs_method(),
};
const MethodBlock kFamilyBlock{.methods = kFamilyMethods};
const BlockRegistration kRegisterFamily(ToolMetadataClass::def, kFamilyBlock);

}  // namespace

// constinit makes def constant-initialized, so it is already complete when the registrations above
// are built during dynamic initialization. The "name(args)\n--\n\n" head of the docstring is
// CPython's text-signature form.
constinit ClassDef ToolMetadataClass::def = class_def<ToolMetadataClass>(
    "ossel_renderers.chat.ToolMetadata", "ToolMetadata(name, value)\n--\n\n",
    /*subclassable=*/false, &Family::kGenerated);

}  // namespace ossel::python
