// Argument descriptions and argument matching for the entry points of the binding layer.
//
// An ArgSpec is constant data, one per entry that takes arguments. Matching fills one slot per
// parameter with a borrowed reference (nullptr when an optional parameter was not given) and
// refuses the call with CPython's own TypeError texts, naming the function as
// "{class}.{function}()", for example "ToolMetadata.__new__() missing 1 required positional
// argument: 'value'".
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "ossel/python/core/py_ref.h"

namespace ossel::python {

struct ArgSpec {
  std::string_view class_name;  // empty for module functions
  std::string_view function;    // "__new__", "copy", ...
  // Positional-or-keyword parameters in order; the first `required` of them must be given.
  std::span<const std::string_view> positional;
  std::size_t required = 0;
  // Keyword-only parameters in order; the first `keyword_only_required` of them must be given.
  std::span<const std::string_view> keyword_only = {};
  std::size_t keyword_only_required = 0;

  constexpr std::size_t size() const { return positional.size() + keyword_only.size(); }
  // "ToolMetadata.__new__()" or "_dmel_to_tensor_container_bytes()".
  std::string display_name() const;
};

namespace detail {
[[nodiscard]] bool bind_fastcall_slow(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames, PyObject** out);
}  // namespace detail

// Matches a fast call (positional vector plus keyword-name tuple, keyword values following the
// positional ones) to `spec`. `out` has spec.size() slots. Returns false with TypeError set.
[[nodiscard]] inline bool bind_fastcall(const ArgSpec& spec, PyObject* const* args,
                                        Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  // Common case, all positional and in range: no name lookups at all.
  if (kwnames == nullptr && spec.keyword_only_required == 0 &&
      static_cast<std::size_t>(nargs) >= spec.required &&
      static_cast<std::size_t>(nargs) <= spec.positional.size()) {
    std::size_t i = 0;
    for (; i < static_cast<std::size_t>(nargs); ++i) out[i] = args[i];
    for (; i < spec.size(); ++i) out[i] = nullptr;
    return true;
  }
  return detail::bind_fastcall_slow(spec, args, nargs, kwnames, out);
}

// The same for a classic call (positional tuple, keyword dictionary or nullptr), as the
// constructor slot receives it.
[[nodiscard]] bool bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs,
                              PyObject** out);

// The matched arguments of one call, as a body sees them.
class Args {
 public:
  Args(const ArgSpec& spec, PyObject* const* values) noexcept : spec_(&spec), values_(values) {}

  // The argument of parameter `index` (borrowed), nullptr when it was not given.
  PyObject* operator[](std::size_t index) const noexcept { return values_[index]; }
  bool has(std::size_t index) const noexcept { return values_[index] != nullptr; }
  std::string_view name(std::size_t index) const noexcept;
  const ArgSpec& spec() const noexcept { return *spec_; }

 private:
  const ArgSpec* spec_;
  PyObject* const* values_;
};

}  // namespace ossel::python
