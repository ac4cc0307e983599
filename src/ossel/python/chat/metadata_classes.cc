// MessageMetadata, MessageMetadataProduct and TrainingMetadata: the data-class family over the
// metadata values. Every field is restorable; nothing is range-checked (any float weight, any
// 64-bit message id).
#include "ossel/python/chat/metadata_classes.h"

#include "ossel/python/core/data_class_persist.h"

namespace ossel::python {
namespace {

// The persistence block generated for each data class is registered against that class's ClassDef,
// pairing the definition with its DataClassBlock; the two lines below repeat this for the other
// two classes.
const BlockRegistration kRegisterProduct(MessageMetadataProductClass::def,
                                         DataClassBlock<MessageMetadataProductClass>::kBlock);
const BlockRegistration kRegisterTraining(TrainingMetadataClass::def,
                                          DataClassBlock<TrainingMetadataClass>::kBlock);
const BlockRegistration kRegisterMetadata(MessageMetadataClass::def,
                                          DataClassBlock<MessageMetadataClass>::kBlock);

}  // namespace

// The docstring's first line, followed by the "--" line and a blank line, is the constructor
// signature the interpreter shows; here all four arguments default to None, and subclassing is
// refused.
constinit ClassDef MessageMetadataClass::def = class_def<MessageMetadataClass>(
    "ossel_renderers.chat.MessageMetadata",
    "MessageMetadata(product_metadata=None, training_metadata=None, tool_call_id=None, "
    "tool_call_duration_seconds=None)\n--\n\n"
    "Optional facts about a message: product metadata, training metadata (its loss weight),\n"
    "the id of the tool call it answers, and the call's duration.",
    /*subclassable=*/false, &DataClass<MessageMetadataClass>::kGenerated);
// A single optional argument, message_id, with None as its default.
constinit ClassDef MessageMetadataProductClass::def = class_def<MessageMetadataProductClass>(
    "ossel_renderers.chat.MessageMetadataProduct",
    "MessageMetadataProduct(message_id=None)\n--\n\n"
    "Product metadata of a message: its optional message id.",
    /*subclassable=*/false, &DataClass<MessageMetadataProductClass>::kGenerated);
// Unlike the other two classes, the signature lists weight and is_synthetic with no defaults.
constinit ClassDef TrainingMetadataClass::def = class_def<TrainingMetadataClass>(
    "ossel_renderers.chat.TrainingMetadata",
    "TrainingMetadata(weight, is_synthetic)\n--\n\n"
    "Training metadata of a message: its loss `weight`, and `is_synthetic` for generated\n"
    "data.",
    /*subclassable=*/false, &DataClass<TrainingMetadataClass>::kGenerated);

}  // namespace ossel::python
