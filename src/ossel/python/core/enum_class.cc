// Out-of-line helpers of the enumeration family.
#include "ossel/python/core/enum_class.h"

#include <limits>

#include "ossel/base/siphash.h"
#include "ossel/base/status.h"
#include "ossel/base/unicode.h"

namespace ossel::python::detail {

Py_hash_t enum_id_hash(EnumId id) noexcept {
  auto bits = static_cast<std::uint32_t>(id);
  // The id's bytes are laid out least significant first, so the hash does not depend on host byte
  // order; for example, id 258 gives {2, 1, 0, 0}.
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
      static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  auto hash = static_cast<Py_hash_t>(siphash13(0, 0, bytes));
  // -1 is the interpreter's error marker for a hash, so a hash of -1 is reported as -2.
  return hash == -1 ? -2 : hash;
}

PyResult<std::optional<EnumId>> comparable_id(PyObject* other) noexcept {
  PyRef index = PyRef::steal(PyNumber_Index(other));
  if (!index) {
    // A refused or failing __index__ means "not comparable"; an interruption or exit raised by
    // it (KeyboardInterrupt, SystemExit, PanicException) is not a refusal and propagates.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return raised();
    PyErr_Clear();
    // An empty optional with no pending exception makes richcompare return NotImplemented.
    return PyResult<std::optional<EnumId>>(std::in_place);  // in place, as Converter<optional>
  }
  int overflow = 0;
  // A value beyond long long sets overflow instead of raising, so it reaches the not-comparable
  // branch below.
  long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a valid value, so only a pending exception marks failure.
  if (value == -1 && PyErr_Occurred() != nullptr) return raised();
  if (overflow != 0 || value < std::numeric_limits<EnumId>::min() ||
      value > std::numeric_limits<EnumId>::max()) {
    return PyResult<std::optional<EnumId>>(std::in_place);  // in place, as Converter<optional>
  }
  return std::optional<EnumId>(static_cast<EnumId>(value));
}

PyResult<EnumId> enum_id_argument(const Args& args) {
  // Reading 64 bits first lets a value such as 2^31 reach the range check below.
  PyResult<std::int64_t> wide = arg<std::int64_t>(args, 0);
  if (!wide) return raised();
  if (*wide < std::numeric_limits<EnumId>::min() || *wide > std::numeric_limits<EnumId>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    add_argument_note(args.name(0));
    return raised();
  }
  return static_cast<EnumId>(*wide);
}

PyRef raise_no_enum_matching(EnumId id) {
  raise_message(PyExc_ValueError, "No enum matching " + std::to_string(id));
  // An empty PyRef with the exception set is a body's failure result.
  return {};
}

PyRef raise_no_enum_name(std::string_view name) {
  raise_status(Status(StatusCanonical::kInvalidArgument,
                      "No value in enum with name matching " + std::string(name)));
  return {};
}

// Unicode lower-casing of the caller's name, which from_str compares with the member keys
// lower-cased at compile time.
std::string lowercase_name(std::string_view name) { return unicode::to_lowercase(name); }

}  // namespace ossel::python::detail
