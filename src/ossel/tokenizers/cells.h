// Process-wide cells holding the family tokenizers: one instance per tokenizer kind, built on
// first use from the embedded vocabularies and shared by every caller for the rest of the
// process. A failed build is never kept; the next caller tries again.
//
// Waiting and the Python interpreter lock. A caller that finds another thread building the
// cell's value parks until that build ends. A caller holding the GIL must not park while holding
// it (the builder may need the GIL, or other Python threads would stall): such callers pass a
// CellWaitHooks whose `before_wait` releases the GIL (PyEval_SaveThread) and whose `after_wait`
// takes it back (PyEval_RestoreThread). The hooks run only around an actual wait, never on the
// fast path and never around the build itself, which runs on the calling thread as it is (for the
// embedded vocabularies the build calls no Python, so the Python layer may as well release the
// GIL around the whole call after a failed `peek()`).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "ossel/base/status.h"
#include "ossel/tokenizers/deepseek.h"
#include "ossel/tokenizers/glm.h"
#include "ossel/tokenizers/kimi.h"
#include "ossel/tokenizers/nemotron3.h"
#include "ossel/tokenizers/qwen3.h"
#include "ossel/tokenizers/qwen35.h"

namespace ossel {

// Called by a getter right before it parks (`before_wait`) and right after it wakes
// (`after_wait`), with `context`. Null functions are skipped.
struct CellWaitHooks {
  void (*before_wait)(void* context) = nullptr;
  void (*after_wait)(void* context) = nullptr;
  void* context = nullptr;
};

// A once-cell whose build may fail. States: incomplete (0), running (1: one thread builds),
// complete (2: the value is present and never changes again). The waiters of a running build
// park on the state word; the builder wakes all of them when it leaves the running state.
//
// Thread safety: any number of threads may call get() and peek() at once. The value is written
// once, before the release store that makes the state complete, and only read after an acquire
// load that saw it complete.
template <class T>
class TokenizerCell {
 public:
  constexpr TokenizerCell() noexcept = default;
  TokenizerCell(const TokenizerCell&) = delete;
  TokenizerCell& operator=(const TokenizerCell&) = delete;

  // The value when the cell is complete, else null. Never blocks, never builds.
  std::shared_ptr<const T> peek() const noexcept {
    if (state_.load(std::memory_order_acquire) == kComplete) return value_;
    return nullptr;
  }

  // The shared value, building it with `loader` (a callable returning StatusOr<T>) when no build
  // has succeeded yet. Fast path: one acquire load and one reference-count increment.
  //
  // When another thread is building, this one parks (with `hooks` around the wait) and then
  // looks again: after a success it shares that value; after a failure one of the waiters starts
  // its own build. Every caller whose own build fails receives the Status of that attempt; a
  // failed build leaves the cell incomplete. A loader that throws (a panic) also leaves the cell
  // incomplete and wakes the waiters; the exception propagates to this caller.
  template <class Loader>
  StatusOr<std::shared_ptr<const T>> get(Loader&& loader, const CellWaitHooks& hooks = {}) {
    if (state_.load(std::memory_order_acquire) == kComplete) return value_;
    return get_slow(std::forward<Loader>(loader), hooks);
  }

 private:
  static constexpr std::uint32_t kIncomplete = 0;
  static constexpr std::uint32_t kRunning = 1;
  static constexpr std::uint32_t kComplete = 2;

  template <class Loader>
  StatusOr<std::shared_ptr<const T>> get_slow(Loader&& loader, const CellWaitHooks& hooks) {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    while (true) {
      if (state == kComplete) return value_;
      if (state == kIncomplete) {
        if (state_.compare_exchange_weak(state, kRunning, std::memory_order_acquire,
                                         std::memory_order_acquire)) {
          return build(loader);
        }
        continue;  // `state` holds the current value
      }
      if (hooks.before_wait != nullptr) hooks.before_wait(hooks.context);
      state_.wait(kRunning, std::memory_order_acquire);
      if (hooks.after_wait != nullptr) hooks.after_wait(hooks.context);
      state = state_.load(std::memory_order_acquire);
    }
  }

  // Runs on the one thread that moved the state to running.
  template <class Loader>
  StatusOr<std::shared_ptr<const T>> build(Loader& loader) {
    // Leaves the running state on every exit (a thrown panic included) and wakes the waiters.
    struct Release {
      TokenizerCell* cell;
      std::uint32_t next_state = kIncomplete;
      ~Release() {
        cell->state_.store(next_state, std::memory_order_release);
        cell->state_.notify_all();
      }
    } release{this};
    StatusOr<T> built = loader();
    if (!built) return std::unexpected(std::move(built.error()));
    value_ = std::make_shared<const T>(std::move(*built));
    release.next_state = kComplete;
    return value_;
  }

  std::atomic<std::uint32_t> state_{kIncomplete};
  std::shared_ptr<const T> value_;  // set once, before the state becomes complete
};

// Storage for a process-wide cell whose destructor does not destroy the cell: declared
// `constinit`, a tokenizer handed out stays valid while static destructors run.
template <class T>
union ForeverCell {
  constexpr ForeverCell() : cell() {}
  ~ForeverCell() {}
  TokenizerCell<T> cell;
};

// ---- The twelve process-wide cells. Each getter returns a new shared handle to its cell's
// tokenizer, building it on first use with the loader named beside it; a failure is that
// attempt's Status (see TokenizerCell::get). `hooks` as described at the top of this file.

// load_kimi_tokenizer(kK2Base): KimiK2BaseTokenizer, KimiK2InstructTokenizer.
StatusOr<std::shared_ptr<const KimiTokenizer>> shared_kimi_k2_base_tokenizer(
    const CellWaitHooks& hooks = {});
// load_kimi_tokenizer(kK2Thinking): KimiK2ThinkingTokenizer, renderer KimiK2.
StatusOr<std::shared_ptr<const KimiTokenizer>> shared_kimi_k2_thinking_tokenizer(
    const CellWaitHooks& hooks = {});
// load_kimi_tokenizer(kK25): KimiK25Tokenizer, KimiK26Tokenizer, renderer KimiK25.
StatusOr<std::shared_ptr<const KimiTokenizer>> shared_kimi_k25_tokenizer(
    const CellWaitHooks& hooks = {});
// build_qwen3_encoder: Qwen3Tokenizer, renderer Qwen3.
StatusOr<std::shared_ptr<const Qwen3Tokenizer>> shared_qwen3_tokenizer(
    const CellWaitHooks& hooks = {});
// build_qwen35_encoder: Qwen35Tokenizer, renderers Qwen35 and Qwen38.
StatusOr<std::shared_ptr<const Qwen35Tokenizer>> shared_qwen35_tokenizer(
    const CellWaitHooks& hooks = {});
// build_glm_encoder: GlmTokenizer, renderers Glm52, Glm53, Glm53Flash.
StatusOr<std::shared_ptr<const GlmTokenizer>> shared_glm_tokenizer(const CellWaitHooks& hooks = {});
// build_nemotron3_encoder: Nemotron3Tokenizer, renderer Nemotron3.
StatusOr<std::shared_ptr<const Nemotron3Tokenizer>> shared_nemotron3_tokenizer(
    const CellWaitHooks& hooks = {});
// load_deepseek_tokenizer(kV3 / kR1 / kV31 / kV4 / kV41): the DeepSeek tokenizer classes and
// renderers of the same version.
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> shared_deepseek_v3_tokenizer(
    const CellWaitHooks& hooks = {});
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> shared_deepseek_r1_tokenizer(
    const CellWaitHooks& hooks = {});
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> shared_deepseek_v31_tokenizer(
    const CellWaitHooks& hooks = {});
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> shared_deepseek_v4_tokenizer(
    const CellWaitHooks& hooks = {});
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> shared_deepseek_v41_tokenizer(
    const CellWaitHooks& hooks = {});

}  // namespace ossel
