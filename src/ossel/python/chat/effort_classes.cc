// ThinkingEffort and ModelEndSampling: the data-class family as generated. ThinkingEffort takes
// any unsigned 32-bit effort (nothing enforces the nominal 1000); ModelEndSampling has no
// fields, so its state is "{}", its pickle the empty map and all its instances are equal.
#include "ossel/python/chat/effort_classes.h"

#include "ossel/python/core/data_class_persist.h"

namespace ossel::python {
namespace {

const BlockRegistration kRegisterEffort(ThinkingEffortClass::def,
                                        DataClassBlock<ThinkingEffortClass>::kBlock);
const BlockRegistration kRegisterEndSampling(ModelEndSamplingClass::def,
                                             DataClassBlock<ModelEndSamplingClass>::kBlock);

}  // namespace

constinit ClassDef ThinkingEffortClass::def = class_def<ThinkingEffortClass>(
    "ossel_renderers.chat.ThinkingEffort",
    "ThinkingEffort(millieffort)\n--\n\n"
    "Message content: a thinking effort in thousandths, for the formats that take one.",
    /*subclassable=*/false, &DataClass<ThinkingEffortClass>::kGenerated);
constinit ClassDef ModelEndSamplingClass::def = class_def<ModelEndSamplingClass>(
    "ossel_renderers.chat.ModelEndSampling",
    "ModelEndSampling()\n--\n\n"
    "Message content: the marker that closes a sampled model turn.",
    /*subclassable=*/false, &DataClass<ModelEndSamplingClass>::kGenerated);

}  // namespace ossel::python
