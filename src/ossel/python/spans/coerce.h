// The conversation argument of every entry point that takes a whole conversation (the renderers'
// `render_for_sft` and `render_for_completion`, the OSSELv0 `render_for_completion_with_effort`,
// `MessageList.from_messages`).
#pragma once

#include <vector>

#include "ossel/chat/message.h"
#include "ossel/python/core/py_ref.h"

namespace ossel::python {

// The owned, ordered messages of `object`, tried in this order:
//  1. a MessageList: its messages;
//  2. a str: refused at once (it would pass the sequence test);
//  3. a sequence whose elements are all OpenAIMessage objects: each flattened into
//     single-content messages;
//  4. a sequence whose elements are all Message objects: their values.
// Anything else is ValueError "Expected MessageList, a sequence of Message, or a sequence of
// OpenAIMessage". Refusals met while trying a form (another class, an object under an exclusive
// borrow, an error raised while reading the sequence) are discarded when they are Exception
// subclasses; KeyboardInterrupt, SystemExit and PanicException propagate. Each object is
// borrowed only while its value is copied; message contents are shared, not copied. The
// sequence's length is only a size hint.
PyResult<std::vector<Message>> coerce_message_list(PyObject* object);

// Appends the messages of one sequence element when it is of the element class of a form
// (copying its value under a shared borrow); false, with nothing appended and no exception,
// when it is not of that class or is exclusively borrowed.
using AppendElementMessages = bool (*)(PyObject* element, std::vector<Message>& out);

// Installs form 3 when the library loads: the OpenAIMessage class lives in a layer above this
// one, which supplies the flattening of one element.
class OpenAIMessageFormRegistration {
 public:
  explicit OpenAIMessageFormRegistration(AppendElementMessages append) noexcept;
};

// A new list of new Message objects taking the messages over.
PyRef messages_to_py(std::vector<Message>&& messages);

}  // namespace ossel::python
