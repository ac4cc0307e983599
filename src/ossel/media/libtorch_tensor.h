// LibtorchTensor: the ConcurrentTensor of the product, one libtorch tensor handle behind the
// interface's mutex. The tensor inside is never changed in place by the span code: merging two
// dmel spans that share a tensor goes through `concatenated`, which makes a new cell, so copies
// taken before keep the old tensor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ossel/base/status.h"
#include "ossel/media/concurrent_tensor.h"
#include "ossel/torch/tensor.h"

namespace ossel {

class LibtorchTensor final : public ConcurrentTensor {
 public:
  // Takes ownership of `tensor`.
  explicit LibtorchTensor(torch_stable::Tensor tensor) : tensor_(std::move(tensor)) {}
  static std::shared_ptr<LibtorchTensor> make(torch_stable::Tensor tensor) {
    return std::make_shared<LibtorchTensor>(std::move(tensor));
  }

  // A new cell holding zeros of no sizes and kind Float: size(0) is 0, so a default dmel span
  // counts no tokens. Stops while libtorch is not bound.
  static std::shared_ptr<ConcurrentTensor> empty();

  // A new cell read from tensor container bytes; the reader's Status unchanged on failure.
  static StatusOr<std::shared_ptr<ConcurrentTensor>> from_container_bytes(
      std::span<const std::uint8_t> bytes);

  // The container bytes of the tensor, written under the lock. A poisoned lock gives INTERNAL
  // "mutex poisoned".
  StatusOr<std::vector<std::uint8_t>> to_container_bytes() const;

  // All dimension sizes, under the lock.
  std::vector<std::int64_t> sizes() const;

  // A new handle to the same tensor, taken under the lock: convert it after the lock is
  // released (no lock is held across a Python call).
  torch_stable::Tensor clone_handle() const;

 private:
  std::size_t locked_dim() const override;
  std::uint64_t locked_size(std::size_t dim) const override;
  bool locked_equals(const ConcurrentTensor& other) const override;
  void locked_append(const ConcurrentTensor& other, std::size_t dim) override;
  std::shared_ptr<ConcurrentTensor> locked_concatenated(const ConcurrentTensor& other,
                                                        std::size_t dim) const override;

  // The tensor of `other`, which must be a LibtorchTensor (a stop otherwise).
  static const torch_stable::Tensor& tensor_of(const ConcurrentTensor& other);

  torch_stable::Tensor tensor_;  // L >= mutex_
};

// Installs LibtorchTensor behind ConcurrentTensor::empty. Called once libtorch is bound (module
// import), together with serial::install_libtorch_tensor_bytes, which lets dmel spans pickle with
// real container bytes; thread-safe.
void install_libtorch_tensor();

}  // namespace ossel
