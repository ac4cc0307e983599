// `_RendererBase`, the Python base class of every renderer object: one format renderer behind
// the ChatRenderer interface, the model's Python tokenizer object, and the family's parser
// factory and parse-error converter. It offers `render_for_sft`, `render_for_completion`,
// `stop` and the attribute `tokenizer`; the model classes (model_class.h) add constructors,
// presets and `__reduce__`.
//
// Renderer objects are immutable and bound to the thread that created them: every member checks
// the calling thread first (after binding its arguments) and takes a shared borrow; only
// `__reduce__` runs on any thread (renderer_reduce_method below). The parser objects they hand
// out share no state with them and outlive them.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/chat/chat_renderer.h"
#include "ossel/python/core/entry.h"
#include "ossel/python/core/object.h"
#include "ossel/python/core/py_ref.h"
#include "ossel/python/core/type_object.h"
#include "ossel/python/models/parser_base.h"

namespace ossel::python {

// The state of a `_RendererBase` object; set once at construction, never changed.
struct PyRenderer {
  std::unique_ptr<const ChatRenderer> renderer;
  PyRef tokenizer;  // the Tokenizer object that the `tokenizer` attribute returns
  ParseErrorConverter convert_parse_error;
  ParserFactory make_parser;

  // The state of a model object: `renderer` and `tokenizer` share one tokenizer value.
  static PyRenderer make(std::unique_ptr<const ChatRenderer> renderer, PyRef tokenizer,
                         ParseErrorConverter convert_parse_error, ParserFactory make_parser) {
    return PyRenderer{std::move(renderer), std::move(tokenizer), convert_parse_error,
                      make_parser};
  }

  // The prompt of `messages` with the thinking effort `effort`, and a parser object primed with
  // `messages` (without the effort message the renderer inserts): the body of the OSSELv0
  // `render_for_completion_with_effort`, whose caller coerces the conversation and builds the
  // result tuple. Null with the Python error on failure.
  PyResult<std::pair<std::vector<Span>, PyRef>> render_completion_with_effort(
      std::span<const Message> messages, double effort) const;
};

struct RendererBaseClass {
  using Value = PyRenderer;
  using Base = void;
  static constexpr bool kThreadBound = true;
  static constexpr const char* kBackingName = "ossel_renderers::renderer::PyRenderer";
  static constexpr std::string_view kName = "_RendererBase";
  static ClassDef def;
};

// `__reduce__` of a renderer class C, whose Body reads only what the object was built from
// (its constructor arguments, or nothing), which never changes after construction. Unlike every
// other renderer member it runs on any thread: `multiprocessing.Pool` pickles the arguments of
// its tasks on its own task-handler thread, where a thread check would kill that thread with
// the panic and leave the pool waiting for ever. It still takes the shared borrow.
template <class C, PyRef (*Body)(Object<C>&)>
PyObject* reduce_on_any_thread(PyObject* self, PyObject* /*unused*/) noexcept {
  return guarded([&]() -> PyObject* {
    Object<C>* object = object_of<C>(self);
    SharedBorrow<C> borrow(object);
    if (!borrow) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return nullptr;
    }
    return Body(*object).release();
  });
}

template <class C, PyRef (*Body)(Object<C>&)>
constexpr PyMethodDef renderer_reduce_method() {
  return {"__reduce__", as_method(&reduce_on_any_thread<C, Body>), METH_NOARGS,
          "__reduce__($self)\n--\n\n"};
}

// The Python form of a stop condition: a list of int, a str, a list of str, or None.
PyRef stop_condition_to_py(const StopCondition& stop);

// A list of new TokenSpan objects taking the spans over.
PyRef token_spans_to_py(std::vector<Span>&& spans);

}  // namespace ossel::python
