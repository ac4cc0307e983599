// The primitive tensor calls of the stable interface.
#include "ossel/torch/tensor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>

namespace ossel::torch_stable {

void Tensor::reset() noexcept {
  // A Tensor only exists once the table is bound, so the unchecked read is safe here (and keeps
  // the destructor free of the stop that stable_api() raises when unbound).
  if (handle_ != nullptr) {
    stable_api().delete_tensor_object(handle_);
    handle_ = nullptr;
  }
}

TorchResult<Tensor> Tensor::empty_strided(std::span<const int64_t> sizes, StableDType dtype) {
  const StableApi& api = stable_api();
  // Row-major contiguous strides; sizes of tensors built here are small in count.
  std::vector<int64_t> strides(sizes.size());
  // Unsigned so that sizes libtorch will refuse (negative, overflowing) cannot make this UB.
  uint64_t stride = 1;
  for (std::size_t i = sizes.size(); i-- > 0;) {
    strides[i] = static_cast<int64_t>(stride);
    stride *= static_cast<uint64_t>(sizes[i]);
  }
  TensorHandle out = nullptr;
  const TorchStatus status =
      api.empty_strided(static_cast<int64_t>(sizes.size()), sizes.data(), strides.data(),
                        api.dtype_code(dtype), api.cpu_device_type, 0, &out);
  if (status != 0) return call_error("aoti_torch_empty_strided", status);
  return Tensor(out);
}

TorchResult<StableDType> Tensor::dtype() const {
  const StableApi& api = stable_api();
  int32_t code = 0;
  const TorchStatus status = api.get_dtype(handle_, &code);
  if (status != 0) return call_error("aoti_torch_get_dtype", status);
  for (int i = 0; i < kStableDTypeCount; ++i) {
    if (api.dtype_fns[i]() == code) return static_cast<StableDType>(i);
  }
  return std::unexpected(TorchStableError{TorchStableError::UnknownDtype{code}});
}

TorchResult<std::vector<int64_t>> Tensor::sizes() const {
  const StableApi& api = stable_api();
  int64_t dim = 0;
  TorchStatus status = api.get_dim(handle_, &dim);
  if (status != 0) return call_error("aoti_torch_get_dim", status);
  int64_t* sizes = nullptr;
  status = api.get_sizes(handle_, &sizes);
  if (status != 0) return call_error("aoti_torch_get_sizes", status);
  return std::vector<int64_t>(sizes, sizes + dim);
}

TorchResult<void*> Tensor::data_ptr() const {
  void* data = nullptr;
  const TorchStatus status = stable_api().get_data_ptr(handle_, &data);
  if (status != 0) return call_error("aoti_torch_get_data_ptr", status);
  return data;
}

TorchResult<bool> Tensor::is_contiguous() const {
  bool contiguous = false;
  const TorchStatus status = stable_api().is_contiguous(handle_, &contiguous);
  if (status != 0) return call_error("aoti_torch_is_contiguous", status);
  return contiguous;
}

std::string shape_text(std::span<const int64_t> sizes) {
  return fmt::format("[{}]", fmt::join(sizes, ", "));
}

std::optional<int64_t> checked_numel(std::span<const int64_t> sizes) {
  int64_t numel = 1;
  for (int64_t size : sizes) {
    // numel *= size, refusing negative sizes and products past int64.
    if (size < 0 || __builtin_mul_overflow(numel, size, &numel)) return std::nullopt;
  }
  return numel;
}

TorchResult<Tensor> from_data_size(std::span<const uint8_t> bytes, std::span<const int64_t> sizes,
                                   StableDType dtype) {
  const std::optional<int64_t> numel = checked_numel(sizes);
  int64_t expected = 0;
  // expected = numel * element size, checked.
  if (!numel || __builtin_mul_overflow(*numel, static_cast<int64_t>(dtype_element_size(dtype)),
                                       &expected)) {
    return std::unexpected(TorchStableError{TorchStableError::Shape{fmt::format(
        "from_data_size: {} bytes for shape {} dtype {} (the shape has a negative size or "
        "its byte count overflows)",
        bytes.size(), shape_text(sizes), dtype_name(dtype))}});
  }
  if (bytes.size() != static_cast<uint64_t>(expected)) {
    return std::unexpected(TorchStableError{TorchStableError::Shape{
        fmt::format("from_data_size: {} bytes for shape {} dtype {} (expected {})", bytes.size(),
                    shape_text(sizes), dtype_name(dtype), expected)}});
  }
  TorchResult<Tensor> tensor = Tensor::empty_strided(sizes, dtype);
  if (!tensor) return tensor;
  if (!bytes.empty()) {
    TorchResult<void*> data = tensor->data_ptr();
    if (!data) return std::unexpected(std::move(data.error()));  // the tensor is released
    std::memcpy(*data, bytes.data(), bytes.size());
  }
  return tensor;
}

}  // namespace ossel::torch_stable
