// The per-thread piece caches and their process-wide budget.
#include "ossel/bpe/piece_cache.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <new>

namespace ossel::bpe {
namespace {

std::atomic<std::size_t> live_caches{0};
std::atomic<std::uint64_t> engine_tags{0};

// The thread's cache and whether the thread may use one. A thread that was refused a cache
// (budget spent) does not ask again.
struct ThreadSlot {
  std::unique_ptr<PieceCache> cache;
  bool is_enabled = true;
  bool was_refused = false;
};

thread_local ThreadSlot thread_slot;

// A forked child (a data-loader worker) has only the thread that forked: the caches of the
// parent's other threads are not its own, so the count restarts from that thread's cache.
void count_caches_after_fork() noexcept {
  live_caches.store(thread_slot.cache ? 1 : 0, std::memory_order_relaxed);
}

[[maybe_unused]] const int fork_handler =
    pthread_atfork(nullptr, nullptr, &count_caches_after_fork);

}  // namespace

PieceCache::PieceCache(Entry* entries) noexcept : entries_(entries) {}

PieceCache::~PieceCache() {
  ::operator delete[](entries_, std::align_val_t{alignof(Entry)});
  live_caches.fetch_sub(1, std::memory_order_relaxed);
}

PieceCache* PieceCache::for_this_thread() noexcept {
  ThreadSlot& slot = thread_slot;
  if (slot.cache || !slot.is_enabled || slot.was_refused) {
    return slot.is_enabled ? slot.cache.get() : nullptr;
  }
  if (live_caches.fetch_add(1, std::memory_order_relaxed) >= kMaxLiveCaches) {
    live_caches.fetch_sub(1, std::memory_order_relaxed);
    slot.was_refused = true;
    return nullptr;
  }
  // The count is taken before the allocation; the destructor gives it back. Allocation
  // failure leaves the thread without a cache rather than failing the encode.
  Entry* entries = new (std::align_val_t{alignof(Entry)}, std::nothrow) Entry[kEntryCount]();
  if (entries == nullptr) {
    live_caches.fetch_sub(1, std::memory_order_relaxed);
    slot.was_refused = true;
    return nullptr;
  }
  slot.cache.reset(new (std::nothrow) PieceCache(entries));
  if (!slot.cache) {
    ::operator delete[](entries, std::align_val_t{alignof(Entry)});
    live_caches.fetch_sub(1, std::memory_order_relaxed);
    slot.was_refused = true;
  }
  return slot.cache.get();
}

void PieceCache::set_enabled_for_this_thread(bool is_enabled) noexcept {
  thread_slot.is_enabled = is_enabled;
}

std::size_t PieceCache::live_cache_count() noexcept {
  return live_caches.load(std::memory_order_relaxed);
}

std::uint64_t PieceCache::next_engine_tag() noexcept {
  return engine_tags.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace ossel::bpe
