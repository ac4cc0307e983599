// TrainingExample: the spans of one input sequence and one 32-bit loss weight per token. The
// class stores what it is given: it never compares the weight count with the token count.
#include "ossel/python/core/data_class_persist.h"
#include "ossel/python/spans/span_classes.h"

namespace ossel::python {

PyRef training_example_to_py(TrainingExample&& example) {
  return create_object<TrainingExampleClass>(type_object(TrainingExampleClass::def),
                                             std::move(example));
}

namespace {

using Family = DataClass<TrainingExampleClass>;
using Persist = DataClassPersist<TrainingExampleClass>;

const PyMethodDef kCoreMethods[] = {Family::copy_method()};
const PyType_Slot kCoreSlots[] = {Family::new_slot(), Family::repr_slot()};
const MethodBlock kCoreBlock{.methods = kCoreMethods, .slots = kCoreSlots};
const BlockRegistration kRegisterCore(TrainingExampleClass::def, kCoreBlock);

const PyMethodDef kFamilyMethods[] = {
    Persist::reduce_method(),   Persist::unpickle_method(), Family::default_method(),
    Persist::getstate_method(), Persist::setstate_method(), Family::getnewargs_method(),
};
const MethodBlock kFamilyBlock{.methods = kFamilyMethods};
const BlockRegistration kRegisterFamily(TrainingExampleClass::def, kFamilyBlock);

}  // namespace

constinit ClassDef TrainingExampleClass::def = class_def<TrainingExampleClass>(
    "ossel_renderers.chat.TrainingExample",
    "TrainingExample(input_token_spans, per_token_loss_weight_unshifted)\n--\n\n",
    /*subclassable=*/false, &Family::kGenerated);

}  // namespace ossel::python
