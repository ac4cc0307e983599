// The parse-error kind classes of ossel_renderers.parse_errors: one immutable Python class per
// kind of ParseError, which a failed parse carries as its exception's `kind`.
//
// ParseErrorKind is the root; StructureParseError and ContentParseError are the bases of the
// five structure and ten content kinds and store their `metric_suffix`; EmptyResponseError and
// OtherParseError derive from the root. No class has a constructor.
#pragma once

#include <span>

#include "ossel/chat/parse_error.h"
#include "ossel/python/core/py_ref.h"
#include "ossel/python/core/type_object.h"

namespace ossel::python {

// The twenty classes in registration order, bases first.
std::span<ClassDef* const> parse_error_class_defs();

// A new instance of the kind's class, taking over the kind's texts. Never fails: an object
// that cannot be created stops with the panic "failed to create {class}: {error}".
PyRef parse_error_kind_to_py(ParseErrorKind&& kind);

// Adds the test-only module function `_parse_error_kind(kind, *fields)`, which builds a kind
// value by its C++ name ("JsonSyntax", "DuplexFrameTooLong", "EmptyResponse", "Other", ...)
// from the fields in declaration order and converts it with parse_error_kind_to_py.
PyResult<void> add_parse_error_probe(PyObject* module);

}  // namespace ossel::python
