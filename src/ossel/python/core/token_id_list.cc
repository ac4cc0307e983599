// Lists of token ids from the per-process table of shared ints.
//
// token_id_list fills the list with the GIL held, adding one reference per item. For long lists
// that serialises the threads: each item's reference count lives in the int, shared by every
// thread, and may only be written with the GIL held. token_id_list_releasing_gil keeps the GIL
// for what needs it:
//   1. GIL held: the list is made with its slots unset and taken off the cycle collector's
//      list, so that no other thread can reach it; a tally is taken from the pool.
//   2. GIL released: each slot gets its id's int from the table, or stays empty when that int is
//      not made yet or the id is beyond the table; the tally counts the references taken per id
//      (in the thread's own memory: no shared object is written).
//   3. GIL held: the missing ints are made, each touched int gains its whole count at once, the
//      empty slots are filled and the list goes back to the collector.
// The table's entries only ever change from null to an int, which stays for the life of the
// process, so step 2 reads them without the GIL.
#include "ossel/python/core/token_id_list.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "ossel/python/core/gil.h"

namespace ossel::python {
namespace {

// The ints of the values below kSharedIntCount, each made on first use (GIL held) and kept for
// the life of the process. Encoding a megabyte of text gives about 250,000 ids, and allocating
// one int per id was most of the time the GIL was held after an encode. Bound: 2 MiB of pointers
// plus at most one 32-byte int per value, 10 MiB in all.
std::atomic<PyObject*>* shared_ints = nullptr;  // allocated with the GIL held, never freed

bool has_table() {
  if (shared_ints != nullptr) return true;
  shared_ints = new (std::nothrow) std::atomic<PyObject*>[kSharedIntCount]();
  if (shared_ints == nullptr) PyErr_NoMemory();
  return shared_ints != nullptr;
}

// The shared int of `value` (below kSharedIntCount), made if needed; a borrowed reference, null
// with the exception set. GIL held.
PyObject* shared_int(std::uint32_t value) {
  PyObject* item = shared_ints[value].load(std::memory_order_relaxed);
  if (item != nullptr) return item;
  item = PyLong_FromUnsignedLong(value);
  if (item != nullptr) shared_ints[value].store(item, std::memory_order_release);
  return item;
}

// A new reference to the int of `value`. GIL held.
[[gnu::noinline]] PyObject* new_item(std::uint32_t value) {
  if (value >= kSharedIntCount) return PyLong_FromUnsignedLong(value);
  PyObject* item = shared_int(value);
  Py_XINCREF(item);
  return item;
}

// `count` references more on `object`, in one write. GIL held.
void add_references(PyObject* object, Py_ssize_t count) {
#ifdef Py_REF_DEBUG
  // The interpreter's total of references is kept by Py_INCREF.
  for (Py_ssize_t i = 0; i < count; ++i) Py_INCREF(object);
#else
  Py_SET_REFCNT(object, Py_REFCNT(object) + count);
#endif
}

// ------------------------------------------------------------------------------- tallies

// A buffer of ids, its storage reused from fill to fill.
struct IdBuffer {
  // Storage past this is freed when the buffer is cleared.
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 13;

  std::unique_ptr<std::uint32_t[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;

  // Room for `count` ids, the contents dropped; false when it cannot be had.
  bool has_room_for(std::size_t count) noexcept {
    size = 0;
    if (count <= capacity) return true;
    data.reset(new (std::nothrow) std::uint32_t[count]);
    capacity = data ? count : 0;
    return data != nullptr;
  }
  std::span<const std::uint32_t> ids() const noexcept { return {data.get(), size}; }
  void clear() noexcept {
    size = 0;
    if (capacity > kKeptCapacity) {
      data.reset();
      capacity = 0;
    }
  }
};

// The references one fill takes on shared ints, counted without the GIL. Bound: 256 KiB of
// counts and 2 x 32 KiB of ids kept between fills.
struct ReferenceTally {
  static constexpr std::uint8_t kMaxCount = 0xFF;

  // Per id, the references counted and not yet moved to `overflowed`; all zero once reset.
  std::uint8_t counts[kSharedIntCount];
  IdBuffer touched;     // the ids whose count left zero, each once
  IdBuffer overflowed;  // an id once per kMaxCount references moved out of its count

  bool is_large() const noexcept {
    return touched.capacity > IdBuffer::kKeptCapacity ||
           overflowed.capacity > IdBuffer::kKeptCapacity;
  }

  // Back to all zero, in time proportional to the ids touched.
  void reset() noexcept {
    for (std::uint32_t id : touched.ids()) counts[id] = 0;
    touched.clear();
    overflowed.clear();
  }
};

// Tallies are taken and given back with the GIL held, which guards the pool. At most
// kMaxTallies exist (1.9 MiB, which keeps the encoding caches of a process within 32 MiB: see
// PieceCache); a fill that finds all of them in use takes token_id_list. A forked
// child keeps the tallies that the forking thread's siblings held as in use.
constexpr std::size_t kMaxTallies = 6;
std::array<ReferenceTally*, kMaxTallies> idle_tallies{};
std::size_t idle_tally_count = 0;
std::size_t tally_count = 0;

ReferenceTally* take_tally() {
  if (idle_tally_count > 0) return idle_tallies[--idle_tally_count];
  if (tally_count == kMaxTallies) return nullptr;
  auto* tally = new (std::nothrow) ReferenceTally();
  if (tally != nullptr) ++tally_count;
  return tally;
}

// Returns `tally` to the pool when it goes out of scope. The next fill resets it with the GIL
// released, unless its buffers grew past their kept capacity: it is then reset and shrunk at
// once (a list that long took milliseconds to encode), so that idle tallies stay small.
class TallyLoan {
 public:
  explicit TallyLoan(ReferenceTally* tally) noexcept : tally_(tally) {}
  TallyLoan(const TallyLoan&) = delete;
  TallyLoan& operator=(const TallyLoan&) = delete;
  ~TallyLoan() {
    if (tally_ == nullptr) return;
    if (tally_->is_large()) tally_->reset();
    idle_tallies[idle_tally_count++] = tally_;
  }
  ReferenceTally* get() const noexcept { return tally_; }

 private:
  ReferenceTally* tally_;
};

// Lists shorter than this are filled with the GIL held: releasing and retaking it once more costs
// about 0.2 us, 4.5% of the encode of 1 KB of English text (237 ids) and 2% at 2 KB, where the
// call's own work with the GIL held weighs as much as the fill.
constexpr std::size_t kMinIdsReleasingGil = 1024;

// Step 1, GIL held: a list of `count` slots, not yet set, off the cycle collector's list; null
// with the exception set. Every slot must be set (null included) before the list is tracked or
// dropped. PyList_New would zero the slots with the GIL held: 8 MB for the ids of 4 MB of text,
// about 1% of its encode.
PyRef untracked_list_of_unset_slots(std::size_t count, PyObject**& slots) {
  if (count > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) {
    return PyRef::steal(PyErr_NoMemory());
  }
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return list;
  slots = static_cast<PyObject**>(PyMem_Malloc(count * sizeof(PyObject*)));
  if (slots == nullptr) return PyRef::steal(PyErr_NoMemory());
  PyObject_GC_UnTrack(list.get());
  auto* object = reinterpret_cast<PyListObject*>(list.get());
  object->ob_item = slots;
  object->allocated = static_cast<Py_ssize_t>(count);
  Py_SET_SIZE(object, static_cast<Py_ssize_t>(count));
  return list;
}

// Step 2, GIL released: slot i gets the shared int of ids[i] when it exists, else null and its
// index in `deferred`. False when memory ran out; the slots are then garbage.
//
// The loop works on local copies of every pointer and size, which its stores of one-byte counts
// would otherwise make it reload on every id, and appends to `touched` without a branch: with a
// branch on whether the id is new (a quarter of the ids of a 64 KB document, in no pattern) the
// fill took 8.7% of that document's encode, without it 5.2%, as much as the GIL-held fill did.
bool fill_slots(std::span<const std::uint32_t> ids, PyObject** slots, ReferenceTally& tally,
                std::vector<std::size_t>& deferred) noexcept {
  tally.reset();
  // Each id is touched once, and each overflow takes kMaxCount references.
  if (!tally.touched.has_room_for(std::min<std::size_t>(ids.size(), kSharedIntCount) + 1) ||
      !tally.overflowed.has_room_for(ids.size() / ReferenceTally::kMaxCount)) {
    return false;
  }
  const std::atomic<PyObject*>* table = shared_ints;
  std::uint8_t* counts = tally.counts;
  std::uint32_t* touched = tally.touched.data.get();
  std::uint32_t* overflowed = tally.overflowed.data.get();
  std::size_t touched_count = 0;
  std::size_t overflowed_count = 0;
  bool is_filled = true;
  try {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::uint32_t id = ids[i];
      PyObject* item = nullptr;
      if (id < kSharedIntCount) [[likely]] {
        const std::uint8_t count = counts[id];
        touched[touched_count] = id;
        touched_count += static_cast<std::size_t>(count == 0);
        auto next = static_cast<std::uint8_t>(count + 1);
        if (next == 0) [[unlikely]] {  // kMaxCount references move out
          overflowed[overflowed_count++] = id;
          next = 1;
        }
        counts[id] = next;
        item = table[id].load(std::memory_order_acquire);
      }
      slots[i] = item;
      if (item == nullptr) [[unlikely]] deferred.push_back(i);
    }
  } catch (const std::bad_alloc&) {
    is_filled = false;
  }
  tally.touched.size = touched_count;
  tally.overflowed.size = overflowed_count;
  return is_filled;
}

// Step 3, GIL held: the references of the tally go to their ints and the deferred slots are
// filled. Null with the exception set on failure; `list` then holds only references it owns.
PyRef settle_slots(PyRef list, std::span<const std::uint32_t> ids, PyObject** slots,
                   const ReferenceTally& tally, const std::vector<std::size_t>& deferred) {
  // Making ints is the only step that can fail before the references are added: on failure the
  // slots, which own nothing yet, are emptied. Without deferred slots every int existed.
  if (!deferred.empty()) {
    for (std::uint32_t id : tally.touched.ids()) {
      if (shared_int(id) == nullptr) {
        std::fill_n(slots, ids.size(), nullptr);
        return {};
      }
    }
  }
  for (std::uint32_t id : tally.touched.ids()) {
    add_references(shared_ints[id].load(std::memory_order_relaxed), tally.counts[id]);
  }
  for (std::uint32_t id : tally.overflowed.ids()) {
    add_references(shared_ints[id].load(std::memory_order_relaxed), ReferenceTally::kMaxCount);
  }
  // Shared ints first: their references are counted already. Then the ids beyond the table, whose
  // slots stay null (owning nothing) if one cannot be made.
  for (std::size_t index : deferred) {
    if (ids[index] < kSharedIntCount) {
      slots[index] = shared_ints[ids[index]].load(std::memory_order_relaxed);
    }
  }
  for (std::size_t index : deferred) {
    if (ids[index] >= kSharedIntCount) {
      slots[index] = PyLong_FromUnsignedLong(ids[index]);
      if (slots[index] == nullptr) return {};
    }
  }
  PyObject_GC_Track(list.get());
  return list;
}

}  // namespace

PyRef token_id_list(std::span<const std::uint32_t> ids) {
  if (!has_table()) return {};
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The table's int inline, the rest (ints to make, ids beyond the table) out of line.
    const std::uint32_t id = ids[i];
    PyObject* item =
        id < kSharedIntCount ? shared_ints[id].load(std::memory_order_relaxed) : nullptr;
    if (item != nullptr) {
      Py_INCREF(item);
    } else {
      item = new_item(id);
      if (item == nullptr) return {};
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyRef token_id_list_releasing_gil(std::span<const std::uint32_t> ids) {
  if (ids.size() < kMinIdsReleasingGil) return token_id_list(ids);
  if (!has_table()) return {};
  TallyLoan tally(take_tally());
  if (tally.get() == nullptr) return token_id_list(ids);
  PyObject** slots = nullptr;
  PyRef list = untracked_list_of_unset_slots(ids.size(), slots);
  if (!list) return list;
  std::vector<std::size_t> deferred;
  bool is_filled;
  {
    GilRelease release;
    is_filled = fill_slots(ids, slots, *tally.get(), deferred);
  }
  if (!is_filled) {
    std::fill_n(slots, ids.size(), nullptr);
    return PyRef::steal(PyErr_NoMemory());
  }
  return settle_slots(std::move(list), ids, slots, *tally.get(), deferred);
}

}  // namespace ossel::python
