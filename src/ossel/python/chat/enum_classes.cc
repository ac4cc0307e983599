// AuthorKind and MessageChannel: the enumeration family over their member tables.
#include "ossel/python/chat/enum_classes.h"

namespace ossel::python {
namespace {

const BlockRegistration kRegisterAuthorKind(AuthorKindClass::def,
                                            EnumClass<AuthorKindClass>::kMethodBlock);
const BlockRegistration kRegisterMessageChannel(MessageChannelClass::def,
                                                EnumClass<MessageChannelClass>::kMethodBlock);

}  // namespace

template <>
constinit ClassDef AuthorKindClass::def = enum_class_def<AuthorKindClass>();
template <>
constinit ClassDef MessageChannelClass::def = enum_class_def<MessageChannelClass>();

}  // namespace ossel::python
