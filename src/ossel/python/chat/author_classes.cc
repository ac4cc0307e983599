// Author and StreamingMessageHeader: the data-class family with trailing optional constructor
// parameters (an author's name, a header's channel).
#include "ossel/python/chat/author_classes.h"

#include "ossel/python/core/data_class_persist.h"

namespace ossel::python {
namespace {

// Attaches the data-class family's generated method block to Author's class definition as the
// library loads; Author's traits set kRequired to 1, so only kind must be given and name may be
// left out.
const BlockRegistration kRegisterAuthor(AuthorClass::def, DataClassBlock<AuthorClass>::kBlock);
const BlockRegistration kRegisterHeader(StreamingMessageHeaderClass::def,
                                        DataClassBlock<StreamingMessageHeaderClass>::kBlock);

}  // namespace

// The docstring opens with the "Name(signature)\n--\n\n" form that CPython reads as the text
// signature, and subclassable false keeps Author final.
constinit ClassDef AuthorClass::def = class_def<AuthorClass>(
    "ossel_renderers.chat.Author",
    "Author(kind, name=None)\n--\n\n"
    "Who wrote a message: an AuthorKind (User, Model, Tool or System) and an optional name\n"
    "(a tool's name, for example).",
    /*subclassable=*/false, &DataClass<AuthorClass>::kGenerated);
// The same pattern as Author: author is the one required field and channel trails as optional.
constinit ClassDef StreamingMessageHeaderClass::def = class_def<StreamingMessageHeaderClass>(
    "ossel_renderers.chat.StreamingMessageHeader",
    "StreamingMessageHeader(author, channel=None)\n--\n\n"
    "The start of a streamed message: its author and optional channel.",
    /*subclassable=*/false, &DataClass<StreamingMessageHeaderClass>::kGenerated);

}  // namespace ossel::python
