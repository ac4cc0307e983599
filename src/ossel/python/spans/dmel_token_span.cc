// DmelTokenSpan: the audio span, whose feature tensor is shared by every copy of the span value.
// Its token count is the tensor's first dimension (0 for a tensor without dimensions).
#include "ossel/python/core/data_class_persist.h"
#include "ossel/python/spans/span_classes.h"
#include "ossel/python/spans/span_members.h"

namespace ossel::python {

// TODO(torch binding): call the tensor library's Python conversions once they exist; until
// then a dmel tensor cannot cross the boundary and both directions raise NotImplementedError.
PyResult<SharedTensor> Converter<SharedTensor>::from(PyObject* /*object*/) {
  PyErr_SetString(PyExc_NotImplementedError, "dmel tensors cannot be converted from Python yet");
  return raised();
}

PyRef Converter<SharedTensor>::to(const SharedTensor& /*tensor*/) {
  PyErr_SetString(PyExc_NotImplementedError, "dmel tensors cannot be converted to Python yet");
  return {};
}

namespace {

std::uint64_t dmel_token_count(const DmelTokenSpan& span) { return span.dmel->size(0); }
using Count = TokenCountMembers<DmelTokenSpanClass, &dmel_token_count>;

const BlockRegistration kRegisterFamily(DmelTokenSpanClass::def,
                                        DataClassBlock<DmelTokenSpanClass>::kBlock);
const PyMethodDef kCountMethods[] = {Count::method()};
const PyType_Slot kCountSlots[] = {Count::length_slot()};
const MethodBlock kCountBlock{.methods = kCountMethods, .slots = kCountSlots};
const BlockRegistration kRegisterCount(DmelTokenSpanClass::def, kCountBlock);

}  // namespace

constinit ClassDef DmelTokenSpanClass::def = class_def<DmelTokenSpanClass>(
    "ossel_renderers.chat.DmelTokenSpan", "DmelTokenSpan(dmel, target_audio_token)\n--\n\n",
    /*subclassable=*/false, &DataClass<DmelTokenSpanClass>::kGenerated);

}  // namespace ossel::python
