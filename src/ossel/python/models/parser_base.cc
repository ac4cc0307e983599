// `_ParserBase`: `parse_tokens` and `parse` over the object's CompletionParser, and the two
// parse-error converters.
#include "ossel/python/models/parser_base.h"

#include <vector>

#include "ossel/python/chat/parse_error_classes.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/spans/coerce.h"
#include "ossel/python/spans/span_classes.h"

namespace ossel::python {
namespace {

using Self = Object<ParserBaseClass>;

// Sets `kind` and `sampled_tokens` on a parse exception, in that order; a failure to set one
// replaces the exception.
PyRef set_parse_error_attributes(PyRef exception, const ParseError& error) {
  // ParseErrorKind(error.kind()) turns the error's kind into the enum that parse_error_kind_to_py
  // maps to its ossel_renderers.parse_errors object. A null result leaves that conversion's error
  // pending, and the half-built exception is dropped.
  PyRef kind = parse_error_kind_to_py(ParseErrorKind(error.kind()));
  // PyObject_SetAttrString returns a negative value with an error set when it fails. Returning an
  // empty PyRef releases the exception object, so the caller sees only the pending error.
  if (!kind || PyObject_SetAttrString(exception.get(), "kind", kind.get()) < 0) return {};
  // `sampled_tokens` is set only after `kind` succeeds, so a failure here leaves an exception that
  // is never raised.
  PyRef tokens = to_py(error.sampled_tokens());
  if (!tokens || PyObject_SetAttrString(exception.get(), "sampled_tokens", tokens.get()) < 0) {
    return {};
  }
  return exception;
}

// Builds `exception_class(message)`, as in ValueError(message), and then adds the two attributes.
// `exception_class` must be callable with one argument.
PyRef make_parse_exception(PyObject* exception_class, const ParseError& error) {
  PyRef text = to_py(error.message());
  if (!text) return {};
  // PyObject_CallOneArg returns a new reference, so it is stolen rather than borrowed.
  PyRef exception = PyRef::steal(PyObject_CallOneArg(exception_class, text.get()));
  if (!exception) return {};
  return set_parse_error_attributes(std::move(exception), error);
}

// The body shared by both methods: the messages of a parse, or the family's exception.
PyRef parse_result_to_py(Self& self, ParseResult<std::vector<Message>>&& parsed) {
  if (parsed) return messages_to_py(std::move(*parsed));
  // convert_error is the family's converter stored in the PyParser. It defaults to
  // parse_error_to_py; OSSELv0 passes v0_parse_error_to_py. A null result means the converter
  // itself failed and its error is already pending.
  PyRef exception = self.value.convert_error(parsed.error());
  if (!exception) return {};
  // PyErr_SetObject with the instance's own type raises this very instance, keeping the attributes
  // set on it. It takes its own references, so dropping the local PyRef afterwards is correct.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return {};
}

// The one required positional parameter; METH_KEYWORDS below lets it also be passed by name.
constexpr std::string_view kTokensParams[] = {"tokens"};
constexpr ArgSpec kParseTokensSpec{.class_name = "_ParserBase",
                                   .function = "parse_tokens",
                                   .positional = kTokensParams,
                                   .required = 1};

PyRef parse_tokens(Self& self, const Args& args) {
  // The whole list is converted to ranks before the parser sees anything. A non-int element raises
  // here and the parse state stays untouched.
  PyResult<std::vector<Rank>> tokens = arg<std::vector<Rank>>(args, 0);
  if (!tokens) return {};
  // The CompletionParser feeds and finishes the whole reply in one call and resets itself.
  return parse_result_to_py(self, self.value.parser->parse_tokens(*tokens));
}

constexpr std::string_view kSpansParams[] = {"spans"};
constexpr ArgSpec kParseSpec{
    .class_name = "_ParserBase", .function = "parse", .positional = kSpansParams, .required = 1};

// The spans are copied out of their TokenSpan objects first (ids shared, not copied), so a bad
// element anywhere leaves the parse state untouched.
PyRef parse(Self& self, const Args& args) {
  // A refused element anywhere in the list returns before the parser is touched.
  PyResult<std::vector<TokenSpan>> spans = arg<std::vector<TokenSpan>>(args, 0);
  if (!spans) return {};
  return parse_result_to_py(self, self.value.parser->parse(std::span<const TokenSpan>(*spans)));
}

// Both methods use Borrow::kExclusive, because a parse mutates the CompletionParser. METH_FASTCALL
// | METH_KEYWORDS matches the calling convention method_fastcall provides.
const PyMethodDef kMethods[] = {
    {"parse_tokens",
     as_method(&method_fastcall<ParserBaseClass, Borrow::kExclusive, kParseTokensSpec,
                                &parse_tokens>),
     METH_FASTCALL | METH_KEYWORDS,
     "parse_tokens($self, tokens)\n--\n\n"
     "The messages of one whole sampled reply, given as its token ids (markers as their\n"
     "special-token ids, not their text): returns the list of completed Message. The reply\n"
     "is read from where the prompt ended. Each call is one reply and ends with a reset, so\n"
     "the parser serves any number of replies to its prompt. A reply that does not parse\n"
     "raises ValueError with the attributes `kind` and `sampled_tokens`. A parser belongs\n"
     "to the thread that made it."},
    {"parse",
     as_method(&method_fastcall<ParserBaseClass, Borrow::kExclusive, kParseSpec, &parse>),
     METH_FASTCALL | METH_KEYWORDS, "parse($self, spans)\n--\n\n"
     "Like `parse_tokens`, with the reply given as a list of TokenSpan (text spans only)."},
};
const MethodBlock kBlock{.methods = kMethods};
// A static-initialization object that attaches kBlock's methods to `_ParserBase`'s ClassDef.
const BlockRegistration kRegister(ParserBaseClass::def, kBlock);

}  // namespace

// The converter every family uses unless it supplies its own.
PyRef parse_error_to_py(const ParseError& error) {
  return make_parse_exception(PyExc_ValueError, error);
}

// Identical except for the exception class, so OSSELv0 errors are still ValueErrors with `kind`
// and `sampled_tokens`.
PyRef v0_parse_error_to_py(const ParseError& error) {
  return make_parse_exception(v0_parse_error_type(), error);
}

// Subclassable, because each ParserClass<Row> derives from it. The empty doc string leaves the
// class undocumented.
constinit ClassDef ParserBaseClass::def = class_def<ParserBaseClass>(
    "ossel_renderers._ossel_renderers._ParserBase", "", /*subclassable=*/true);

}  // namespace ossel::python
