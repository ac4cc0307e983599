// ConcurrentTensor: a tensor behind its own mutex, shared by reference count between the dmel
// spans that hold it. This header is the interface; the tensor library behind it is an
// implementation's (the libtorch-backed LibtorchTensor in the product, an in-memory one in
// tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace ossel {

namespace detail {
class TensorLock;
}  // namespace detail

// A mutex-guarded tensor. Every public operation takes the tensor's mutex for its duration;
// operations on two tensors take both, the one at the lower address first, and only one when
// both sides are the same object, so two threads working on the same pair in opposite order
// cannot deadlock and a tensor combined with itself does not lock itself twice.
//
// If an implementation hook throws while a mutex is held, that mutex is poisoned: every later
// operation on the tensor stops the call with the panic "mutex poisoned".
class ConcurrentTensor {
 public:
  // The debug text of every tensor: it names the holder and shows nothing of the contents.
  static constexpr std::string_view kDebugText = "ConcurrentTensor(shared mutex-guarded tensor)";

  virtual ~ConcurrentTensor() = default;
  ConcurrentTensor(const ConcurrentTensor&) = delete;
  ConcurrentTensor& operator=(const ConcurrentTensor&) = delete;

  // Makes this tensor hold the concatenation of itself and `other` along dimension `dim`;
  // `other` is unchanged (it may be this tensor: the frames then appear twice). Every holder
  // of this tensor sees the change, so callers that share it use `concatenated` instead.
  // Locks both tensors.
  void append(const ConcurrentTensor& other, std::size_t dim);

  // A new tensor holding the concatenation of this tensor and `other` along `dim`; neither
  // input changes. Locks both tensors.
  std::shared_ptr<ConcurrentTensor> concatenated(const ConcurrentTensor& other,
                                                 std::size_t dim) const;

  // True when both are the same object (no lock taken), else when shape, element type and
  // elements are all equal (NaN elements are unequal). Locks both tensors.
  bool equals(const ConcurrentTensor& other) const;

  // Size of dimension `dim`, or 0 when the tensor has no such dimension. Locks the tensor.
  std::uint64_t size(std::size_t dim) const;

  // Number of dimensions (0 for a scalar). Locks the tensor.
  std::size_t dim() const;

  // A new zero-dimensional 32-bit float tensor holding 0.0: the dmel of a default span.
  // Made by the installed factory: LibtorchTensor::empty unless another one was installed
  // (it stops the call while libtorch is not bound).
  static std::shared_ptr<ConcurrentTensor> empty();
  using EmptyFactory = std::shared_ptr<ConcurrentTensor> (*)();
  // Installs the factory behind `empty`; thread-safe. nullptr restores LibtorchTensor::empty.
  static void set_empty_factory(EmptyFactory factory);

 protected:
  ConcurrentTensor() = default;

  // Runs `body` under this tensor's mutex, with the poisoning rules of the operations above;
  // for implementation-specific accessors.
  void run_locked(const std::function<void()>& body) const;
  // The same, but a poisoned tensor returns false instead of stopping (and `body` does not run).
  bool run_locked_unless_poisoned(const std::function<void()>& body) const;

  // Implementation hooks. Each is called with this tensor's mutex held (L >= mutex_), and the
  // two-tensor hooks also with `other`'s (which may be this very tensor).
  virtual std::size_t locked_dim() const = 0;
  virtual std::uint64_t locked_size(std::size_t dim) const = 0;
  virtual bool locked_equals(const ConcurrentTensor& other) const = 0;
  virtual void locked_append(const ConcurrentTensor& other, std::size_t dim) = 0;
  virtual std::shared_ptr<ConcurrentTensor> locked_concatenated(const ConcurrentTensor& other,
                                                                std::size_t dim) const = 0;

 private:
  friend class detail::TensorLock;
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;  // L >= mutex_
};

using SharedTensor = std::shared_ptr<ConcurrentTensor>;

}  // namespace ossel
