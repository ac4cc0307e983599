// Tensor: one owned libtorch tensor handle, with the primitive calls on it that turn a failure
// status into a TorchStableError.
//
// Every tensor made here lives on the CPU. A Tensor cannot be copied: a second owner of the same
// storage gets a new handle (compat::shallow_clone). Dropping a Tensor deletes its handle.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ossel/torch/stable_api.h"

namespace ossel::torch_stable {

template <class T>
using TorchResult = std::expected<T, TorchStableError>;

// The `Call` error of a failed bound function; `func` must be a static text.
inline std::unexpected<TorchStableError> call_error(std::string_view func, TorchStatus code) {
  return std::unexpected(TorchStableError{TorchStableError::Call{func, code}});
}

class Tensor {
 public:
  // Takes ownership of `handle` (null makes an empty Tensor, as a moved-from one is).
  explicit Tensor(TensorHandle handle) noexcept : handle_(handle) {}
  Tensor(Tensor&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Tensor& operator=(Tensor&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor() { reset(); }

  TensorHandle get() const noexcept { return handle_; }
  // Hands the handle to the caller, who must delete it.
  TensorHandle release() noexcept { return std::exchange(handle_, nullptr); }

  // A new, uninitialised contiguous tensor of `sizes` (no sizes: a scalar of one element).
  static TorchResult<Tensor> empty_strided(std::span<const int64_t> sizes, StableDType dtype);

  // Asks libtorch for the dtype code and matches it against the eleven dtype functions, called
  // each time; a code that matches none is `UnknownDtype`.
  TorchResult<StableDType> dtype() const;
  TorchResult<std::vector<int64_t>> sizes() const;
  TorchResult<void*> data_ptr() const;
  TorchResult<bool> is_contiguous() const;

 private:
  // Deletes the handle; the status is ignored (nothing can be done about a failure here).
  void reset() noexcept;

  TensorHandle handle_ = nullptr;
};

// A new tensor of `sizes` and `dtype` holding a copy of `bytes`. The byte count must equal the
// element count times the element size, else `Shape` "from_data_size: {} bytes for shape {} dtype
// {} (expected {})"; a negative size, or a shape whose byte count passes int64, is a `Shape`
// error too.
TorchResult<Tensor> from_data_size(std::span<const uint8_t> bytes, std::span<const int64_t> sizes,
                                   StableDType dtype);

// "[2, 3]": the sizes as a bracketed list, as messages show shapes.
std::string shape_text(std::span<const int64_t> sizes);

// The element count of `sizes` (1 for none), or nothing when a size is negative or the product
// passes int64.
std::optional<int64_t> checked_numel(std::span<const int64_t> sizes);

}  // namespace ossel::torch_stable
