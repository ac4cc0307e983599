// AuthorKind and MessageChannel: the enumeration family over their member tables.
#include "ossel/python/chat/enum_classes.h"

namespace ossel::python {
namespace {

const BlockRegistration kRegisterAuthorKind(AuthorKindClass::def,
                                            EnumClass<AuthorKindClass>::kMethodBlock);
const BlockRegistration kRegisterMessageChannel(MessageChannelClass::def,
                                                EnumClass<MessageChannelClass>::kMethodBlock);

}  // namespace

constinit ClassDef AuthorKindClass::def =
    enum_class_def<AuthorKindClass>("ossel_renderers.chat.AuthorKind");
constinit ClassDef MessageChannelClass::def =
    enum_class_def<MessageChannelClass>("ossel_renderers.chat.MessageChannel");

}  // namespace ossel::python
