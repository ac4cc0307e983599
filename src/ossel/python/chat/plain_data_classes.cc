// The data classes that carry the family without deviations: Text, Thinking and ToolError (one
// text field), ToolArg and ToolMetadata (a name and value pair). One template per layout, one
// instantiation per class name.
#include "ossel/python/chat/chat_classes.h"
#include "ossel/python/core/data_class_persist.h"

namespace ossel::python {
namespace {

template <class C, class Names>
constexpr ClassDef plain_class_def() {
  return class_def<C>(Names::kQualifiedName, Names::kDoc, /*subclassable=*/false,
                      &DataClass<C>::kGenerated);
}

}  // namespace

template <>
constinit ClassDef TextClass::def = plain_class_def<TextClass, TextItemNames<Text>>();
template <>
constinit ClassDef ThinkingClass::def = plain_class_def<ThinkingClass, TextItemNames<Thinking>>();
template <>
constinit ClassDef ToolErrorClass::def =
    plain_class_def<ToolErrorClass, TextItemNames<ToolError>>();
template <>
constinit ClassDef ToolArgClass::def = plain_class_def<ToolArgClass, ToolPairNames<ToolArg>>();
template <>
constinit ClassDef ToolMetadataClass::def =
    plain_class_def<ToolMetadataClass, ToolPairNames<ToolMetadata>>();

namespace {
const BlockRegistration kRegisterText(TextClass::def, DataClassBlock<TextClass>::kBlock);
const BlockRegistration kRegisterThinking(ThinkingClass::def, DataClassBlock<ThinkingClass>::kBlock);
const BlockRegistration kRegisterToolError(ToolErrorClass::def,
                                           DataClassBlock<ToolErrorClass>::kBlock);
const BlockRegistration kRegisterToolArg(ToolArgClass::def, DataClassBlock<ToolArgClass>::kBlock);
const BlockRegistration kRegisterToolMetadata(ToolMetadataClass::def,
                                              DataClassBlock<ToolMetadataClass>::kBlock);
}  // namespace

}  // namespace ossel::python
