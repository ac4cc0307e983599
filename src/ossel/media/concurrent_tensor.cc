// The locking protocol of ConcurrentTensor: one lock per tensor, address order for pairs, a
// single lock when both sides are one tensor, and poisoning when a hook throws under a lock.
#include "ossel/media/concurrent_tensor.h"

#include <atomic>
#include <exception>

#include "ossel/base/panic.h"
#include "ossel/media/libtorch_tensor.h"

namespace ossel {
namespace detail {

// Holds the mutexes of one or two tensors. Locks the lower address first and a shared
// tensor once. Refuses (panics on) a poisoned tensor; poisons every held tensor when it is
// destroyed by an exception thrown while it was held.
class TensorLock {
 public:
  explicit TensorLock(const ConcurrentTensor& a) : first_(&a), second_(nullptr) { lock(); }
  // Locks `a` unless it is poisoned; `held()` tells which.
  struct Try {};
  TensorLock(const ConcurrentTensor& a, Try) : first_(&a), second_(nullptr) {
    exceptions_at_lock_ = std::uncaught_exceptions();
    a.mutex_.lock();
    if (a.poisoned_) {
      a.mutex_.unlock();
      first_ = nullptr;
    }
  }
  bool held() const { return first_ != nullptr; }
  TensorLock(const ConcurrentTensor& a, const ConcurrentTensor& b) {
    if (&a == &b) {
      first_ = &a;
      second_ = nullptr;
    } else if (std::less<const ConcurrentTensor*>()(&a, &b)) {
      first_ = &a;
      second_ = &b;
    } else {
      first_ = &b;
      second_ = &a;
    }
    lock();
  }
  TensorLock(const TensorLock&) = delete;
  TensorLock& operator=(const TensorLock&) = delete;

  ~TensorLock() {
    const bool unwinding = std::uncaught_exceptions() > exceptions_at_lock_;
    release(second_, unwinding);
    release(first_, unwinding);
  }

 private:
  void lock() {
    exceptions_at_lock_ = std::uncaught_exceptions();
    first_->mutex_.lock();
    if (second_ != nullptr) second_->mutex_.lock();
    if (first_->poisoned_ || (second_ != nullptr && second_->poisoned_)) {
      if (second_ != nullptr) second_->mutex_.unlock();
      first_->mutex_.unlock();
      panic("mutex poisoned");
    }
  }

  static void release(const ConcurrentTensor* tensor, bool poison) {
    if (tensor == nullptr) return;
    if (poison) tensor->poisoned_ = true;
    tensor->mutex_.unlock();
  }

  const ConcurrentTensor* first_;
  const ConcurrentTensor* second_;
  int exceptions_at_lock_ = 0;
};

}  // namespace detail

namespace {

std::atomic<ConcurrentTensor::EmptyFactory> g_empty_factory{&LibtorchTensor::empty};

}  // namespace

void ConcurrentTensor::append(const ConcurrentTensor& other, std::size_t dim) {
  detail::TensorLock lock(*this, other);
  locked_append(other, dim);
}

std::shared_ptr<ConcurrentTensor> ConcurrentTensor::concatenated(const ConcurrentTensor& other,
                                                                 std::size_t dim) const {
  detail::TensorLock lock(*this, other);
  return locked_concatenated(other, dim);
}

bool ConcurrentTensor::equals(const ConcurrentTensor& other) const {
  if (this == &other) return true;
  detail::TensorLock lock(*this, other);
  return locked_equals(other);
}

std::uint64_t ConcurrentTensor::size(std::size_t dim) const {
  detail::TensorLock lock(*this);
  return dim < locked_dim() ? locked_size(dim) : 0;
}

void ConcurrentTensor::run_locked(const std::function<void()>& body) const {
  detail::TensorLock lock(*this);
  body();
}

bool ConcurrentTensor::run_locked_unless_poisoned(const std::function<void()>& body) const {
  detail::TensorLock lock(*this, detail::TensorLock::Try{});
  if (!lock.held()) return false;
  body();
  return true;
}

std::size_t ConcurrentTensor::dim() const {
  detail::TensorLock lock(*this);
  return locked_dim();
}

std::shared_ptr<ConcurrentTensor> ConcurrentTensor::empty() {
  return g_empty_factory.load(std::memory_order_acquire)();
}

void ConcurrentTensor::set_empty_factory(EmptyFactory factory) {
  g_empty_factory.store(factory != nullptr ? factory : &LibtorchTensor::empty,
                        std::memory_order_release);
}

}  // namespace ossel
