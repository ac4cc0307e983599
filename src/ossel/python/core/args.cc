// Argument matching with CPython's TypeError texts.
#include "ossel/python/core/args.h"

#include <fmt/format.h>

#include <vector>

#include "ossel/python/core/errors.h"

namespace ossel::python {
namespace {

// Keyword names come from the caller; messages echo at most this many bytes of one.
constexpr std::size_t kMaxEchoedNameBytes = 200;

// A key that is not a str, or whose UTF-8 encoding fails, gives an empty view with the error
// cleared. Only the TypeError raised later by place_keyword then reaches the caller.
std::string_view utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return {data, static_cast<std::size_t>(size)};
}

// Always returns false, so each check can end with return fail(...).
bool fail(const std::string& message) {
  raise_message(PyExc_TypeError, message);
  return false;
}

// Example: with two positional parameters, one of them required, and three given, the message is
// "X() takes from 1 to 2 positional arguments but 3 were given". With both required, it reads
// "takes 2 positional arguments".
bool too_many_positional(const ArgSpec& spec, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (spec.required == spec.positional.size()) {
    return fail(fmt::format("{} takes {} positional arguments but {} {} given", spec.display_name(),
                            spec.positional.size(), given, verb));
  }
  return fail(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                          spec.display_name(), spec.required, spec.positional.size(), given, verb));
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c', as CPython lists missing parameters.
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Trace for three names: at i=1, i+1 is not the size, so ", " is added; at i=2, ", and " is
    // added. The result is 'a', 'b', and 'c'. Two names get " and " with no comma.
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// Keyword-only gaps are reported only when no positional parameter is missing, so each message
// names a single kind.
bool report_missing(const ArgSpec& spec, PyObject** out) {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < spec.required; ++i) {
    if (out[i] == nullptr) missing.push_back(spec.positional[i]);
  }
  const char* kind = "positional";
  if (missing.empty()) {
    for (std::size_t i = 0; i < spec.keyword_only_required; ++i) {
      if (out[spec.positional.size() + i] == nullptr) missing.push_back(spec.keyword_only[i]);
    }
    kind = "keyword-only";
  }
  if (missing.empty()) return true;
  return fail(fmt::format("{} missing {} required {} {}: {}", spec.display_name(), missing.size(),
                          kind, missing.size() == 1 ? "argument" : "arguments",
                          quoted_list(missing)));
}

// Places one keyword argument; false with TypeError set.
bool place_keyword(const ArgSpec& spec, PyObject* key, PyObject* value, PyObject** out) {
  // spec.size() marks "not found". Later matches overwrite earlier ones, so a keyword-only name
  // shadows a positional one of the same name.
  std::string_view name = utf8_of(key);
  std::size_t index = spec.size();
  for (std::size_t i = 0; i < spec.positional.size(); ++i) {
    if (spec.positional[i] == name) index = i;
  }
  for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
    if (spec.keyword_only[i] == name) index = spec.positional.size() + i;
  }
  if (index == spec.size()) {
    // Only the unexpected-name message bounds the echo. The duplicate message below prints a name
    // that has just matched a declared parameter.
    return fail(fmt::format("{} got an unexpected keyword argument '{}'", spec.display_name(),
                            bounded_utf8(name, kMaxEchoedNameBytes)));
  }
  // The slot was already filled by a positional argument or an earlier keyword.
  if (out[index] != nullptr) {
    return fail(fmt::format("{} got multiple values for argument '{}'", spec.display_name(), name));
  }
  out[index] = value;
  return true;
}

}  // namespace

std::string ArgSpec::display_name() const {
  if (class_name.empty()) return fmt::format("{}()", function);
  return fmt::format("{}.{}()", class_name, function);
}

// index must be below spec.size(). Indexes past the positional parameters count into keyword_only.
std::string_view Args::name(std::size_t index) const noexcept {
  return index < spec_->positional.size() ? spec_->positional[index]
                                          : spec_->keyword_only[index - spec_->positional.size()];
}

namespace detail {

bool bind_fastcall_slow(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** out) {
  // Too many positional arguments fail before any slot is written.
  if (static_cast<std::size_t>(nargs) > spec.positional.size()) {
    return too_many_positional(spec, nargs);
  }
  // Every slot is reset, so parameters that are not given stay nullptr for report_missing.
  for (std::size_t i = 0; i < spec.size(); ++i) {
    out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  }
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // In a fast call, the keyword values follow the positional ones, so the k-th name pairs with
      // args[nargs + k].
      if (!place_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return report_missing(spec, out);
}

}  // namespace detail

bool bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
  // A null args tuple counts as zero positional arguments.
  Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  if (static_cast<std::size_t>(nargs) > spec.positional.size()) {
    return too_many_positional(spec, nargs);
  }
  for (std::size_t i = 0; i < spec.size(); ++i) {
    out[i] = i < static_cast<std::size_t>(nargs) ? PyTuple_GET_ITEM(args, i) : nullptr;
  }
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next yields borrowed key and value references, and place_keyword stores the value
    // borrowed.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!place_keyword(spec, key, value, out)) return false;
    }
  }
  return report_missing(spec, out);
}

}  // namespace ossel::python
