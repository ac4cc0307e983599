// DmelTokenSpan: the audio span, whose feature tensor is shared by every copy of the span value.
// Its token count is the tensor's first dimension (0 for a tensor without dimensions).
#include "ossel/python/core/data_class_persist.h"
#include "ossel/python/spans/span_classes.h"
#include "ossel/python/spans/span_members.h"
#include "ossel/python/spans/tensor_convert.h"

namespace ossel::python {

PyResult<SharedTensor> Converter<SharedTensor>::from(PyObject* object) {
  return concurrent_tensor_from_python(object);
}

PyRef Converter<SharedTensor>::to(const SharedTensor& tensor) {
  PyResult<PyRef> object = concurrent_tensor_to_python(*tensor);
  return object ? std::move(*object) : PyRef();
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
    "ossel_renderers.chat.DmelTokenSpan",
    "DmelTokenSpan(dmel, target_audio_token)\n--\n\n"
    "A span of audio: dmel features (a tensor, one position per frame of its first dimension)\n"
    "and `target_audio_token`, the audio token id those positions stand for.",
    /*subclassable=*/false, &DataClass<DmelTokenSpanClass>::kGenerated);

}  // namespace ossel::python
