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

const BlockRegistration kRegister(TrainingExampleClass::def,
                                  DataClassBlock<TrainingExampleClass>::kBlock);

}  // namespace

constinit ClassDef TrainingExampleClass::def = class_def<TrainingExampleClass>(
    "ossel_renderers.chat.TrainingExample",
    "TrainingExample(input_token_spans, per_token_loss_weight_unshifted)\n--\n\n"
    "One training example: its input token spans and one loss weight per input token\n"
    "(aligned with the input, not shifted; prompt tokens weigh 0).",
    /*subclassable=*/false, &DataClass<TrainingExampleClass>::kGenerated);

}  // namespace ossel::python
