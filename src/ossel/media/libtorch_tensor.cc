// LibtorchTensor: the interface's hooks as compat operations on the one handle.
#include "ossel/media/libtorch_tensor.h"

#include "ossel/base/panic.h"
#include "ossel/torch/compat.h"
#include "ossel/torch/container.h"

namespace ossel {

namespace compat = torch_stable::compat;

std::shared_ptr<ConcurrentTensor> LibtorchTensor::empty() {
  // An empty size list gives a zero-dimensional Float tensor, so size(0) reports 0.
  return make(compat::zeros({}, compat::Options{compat::Kind::kFloat}));
}

StatusOr<std::shared_ptr<ConcurrentTensor>> LibtorchTensor::from_container_bytes(
    std::span<const std::uint8_t> bytes) {
  StatusOr<torch_stable::Tensor> tensor = torch_stable::read_tensor_container(bytes);
  // The reader's Status is passed on unchanged.
  if (!tensor) return std::unexpected(std::move(tensor.error()));
  return make(std::move(*tensor));
}

StatusOr<std::vector<std::uint8_t>> LibtorchTensor::to_container_bytes() const {
  // This is optional because the body does not run on a poisoned lock. It is dereferenced only
  // when `healthy` is true.
  std::optional<StatusOr<std::vector<std::uint8_t>>> bytes;
  const bool healthy =
      run_locked_unless_poisoned([&] { bytes = torch_stable::write_tensor_container(tensor_); });
  if (!healthy) return std::unexpected(Status(StatusCanonical::kInternal, "mutex poisoned"));
  // A failure of the container writer is returned as it is, not turned into INTERNAL.
  return std::move(*bytes);
}

std::vector<std::int64_t> LibtorchTensor::sizes() const {
  std::vector<std::int64_t> out;
  // The sizes are copied under the lock, so a concurrent append cannot change them mid-read.
  run_locked([&] { out = compat::size(tensor_); });
  return out;
}

torch_stable::Tensor LibtorchTensor::clone_handle() const {
  torch_stable::Tensor out(nullptr);
  run_locked([&] { out = compat::shallow_clone(tensor_); });
  return out;
}

std::size_t LibtorchTensor::locked_dim() const {
  return static_cast<std::size_t>(compat::dim(tensor_));
}

std::uint64_t LibtorchTensor::locked_size(std::size_t dim) const {
  const std::vector<std::int64_t> sizes = compat::size(tensor_);
  // A dimension past the tensor's count gives 0. For example, the scalar from `empty` gives
  // size(0) = 0.
  return dim < sizes.size() ? static_cast<std::uint64_t>(sizes[dim]) : 0;
}

const torch_stable::Tensor& LibtorchTensor::tensor_of(const ConcurrentTensor& other) {
  const auto* libtorch = dynamic_cast<const LibtorchTensor*>(&other);
  if (libtorch == nullptr) panic("a libtorch tensor combined with a tensor of another library");
  return libtorch->tensor_;
}

bool LibtorchTensor::locked_equals(const ConcurrentTensor& other) const {
  const auto* libtorch = dynamic_cast<const LibtorchTensor*>(&other);
  // A tensor of another implementation compares unequal here, whereas append and concatenation
  // stop through `tensor_of`.
  if (libtorch == nullptr) return false;
  const torch_stable::Tensor& b = libtorch->tensor_;
  // Shape and kind are compared before the elements, so `equal` only sees tensors of the same
  // shape and kind.
  return compat::size(tensor_) == compat::size(b) && compat::kind(tensor_) == compat::kind(b) &&
         compat::equal(tensor_, b);
}

void LibtorchTensor::locked_append(const ConcurrentTensor& other, std::size_t dim) {
  // The order is this tensor, then `other`. When `other` is this tensor, both entries point at
  // `tensor_` and its frames appear twice.
  const torch_stable::Tensor* pair[] = {&tensor_, &tensor_of(other)};
  // `tensor_` is replaced by the new tensor from `cat` rather than being written in place.
  tensor_ = compat::cat(pair, static_cast<std::int64_t>(dim));
}

std::shared_ptr<ConcurrentTensor> LibtorchTensor::locked_concatenated(
    const ConcurrentTensor& other, std::size_t dim) const {
  const torch_stable::Tensor* pair[] = {&tensor_, &tensor_of(other)};
  // The result is a new cell; both inputs keep their tensors.
  return make(compat::cat(pair, static_cast<std::int64_t>(dim)));
}

void install_libtorch_tensor() { ConcurrentTensor::set_empty_factory(&LibtorchTensor::empty); }

}  // namespace ossel
