// `_ParserBase`, the Python base class of every parser object, its family subclasses, and the
// conversion of a ParseError into the Python exception that `parse` and `parse_tokens` raise.
//
// A parser object owns one CompletionParser, primed with one prompt, and the family's error
// converter. Each `parse` or `parse_tokens` call is one whole completion: the argument is
// converted completely before anything is fed (a refused argument leaves the parse state
// untouched), then the CompletionParser feeds and finishes, and its parse state is reset on
// every path, so the object parses any number of completions of the same prompt and a failed
// call does not poison the next one.
//
// A family adds its parser class with one line (see ParserClass below); it writes no parse
// body, argument handling, thread check or error conversion of its own.
//
// Parser objects are bound to the thread that created them (the thread of the completion
// render); every call takes the exclusive borrow.
#pragma once

#include <memory>
#include <string_view>

#include "ossel/chat/completion_parser.h"
#include "ossel/chat/parse_error.h"
#include "ossel/python/core/object.h"
#include "ossel/python/core/py_ref.h"
#include "ossel/python/core/type_object.h"

namespace ossel::python {

// Makes the Python exception object of a parse error (a new reference), or returns null with
// the error of making it pending. The caller raises the object.
using ParseErrorConverter = PyRef (*)(const ParseError& error);

// ValueError(display text) with the attributes `kind` (the kind's object of
// ossel_renderers.parse_errors) and `sampled_tokens` (a list of int), set in that order. Every
// model family uses it.
PyRef parse_error_to_py(const ParseError& error);
// The same with ossel_renderers.v0.ParseError (a ValueError subclass) as the class: OSSELv0.
PyRef v0_parse_error_to_py(const ParseError& error);

// The state of a `_ParserBase` object.
struct PyParser {
  std::unique_ptr<CompletionParser> parser;
  ParseErrorConverter convert_error = &parse_error_to_py;
};

struct ParserBaseClass {
  using Value = PyParser;
  using Base = void;
  static constexpr bool kThreadBound = true;
  static constexpr const char* kBackingName = "ossel_renderers::parser::PyParser";
  static constexpr std::string_view kName = "_ParserBase";
  static ClassDef def;
};

// Makes a new parser object of a family's class around `parser`; the renderer base keeps one
// per model class as its parser factory. Returns the object or null with the creation error.
using ParserFactory = PyRef (*)(std::unique_ptr<CompletionParser> parser,
                                ParseErrorConverter convert_error);

// A family parser class: a final subclass of `_ParserBase` with nothing of its own but a thread
// record for its level. A family declares its row as
//
//   struct Qwen3ParserRow {
//     static constexpr const char* kQualifiedName = "ossel_renderers._ossel_renderers._Qwen3Parser";
//     static constexpr const char* kBackingName = "ossel_renderers::qwen3::PyQwenParser";
//   };
//   using Qwen3Parser = ParserClass<Qwen3ParserRow>;
//
// registers `Qwen3Parser::def` as a built type in the registration table (module.cc), and
// names `Qwen3Parser` as the parser of its model rows (model_class.h). The class has no
// constructor: its objects come only from `create`, called by a completion render.
template <class Row>
struct ParserClass {
  struct Empty {};
  using Value = Empty;
  using Base = ParserBaseClass;
  static constexpr bool kThreadBound = true;
  static constexpr const char* kBackingName = Row::kBackingName;
  static constexpr std::string_view kName = bare_name(Row::kQualifiedName);

  static PyRef create(std::unique_ptr<CompletionParser> parser, ParseErrorConverter convert_error) {
    return create_object<ParserClass>(type_object(def), Empty{},
                                      PyParser{std::move(parser), convert_error});
  }

  static ClassDef def;
};

template <class Row>
constinit ClassDef ParserClass<Row>::def =
    class_def<ParserClass<Row>>(Row::kQualifiedName, "", /*subclassable=*/false);

}  // namespace ossel::python
