// Python lists of token ids. Ids below kSharedIntCount become references to one int per value,
// made on first use and kept for the life of the process, instead of one int allocated per id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ossel/python/core/py_ref.h"

namespace ossel::python {

// Ids below this share their int; every vocabulary's ids are below it.
inline constexpr std::uint32_t kSharedIntCount = std::uint32_t{1} << 18;

// A new list of ints, item i being `ids[i]`. Needs the GIL throughout; null with the exception
// set when the list or an int cannot be made.
PyRef token_id_list(std::span<const std::uint32_t> ids);

// The same list for long results, built with the GIL released for most of the work, so that
// other threads run meanwhile: called with the GIL held, it releases the GIL while the item slots
// are filled and takes it back to add each shared int's references (once per distinct id, so
// reference counts stay exact) and make the ints not made yet. `ids` must stay valid and unchanged
// by other threads during the call. Short lists, and calls that find every tally in use, take
// token_id_list.
PyRef token_id_list_releasing_gil(std::span<const std::uint32_t> ids);

}  // namespace ossel::python
