// A handful of operators that return a TorchStableError on failure. Each is one libtorch call:
// a direct stable-interface function (pad, full) or the dispatcher (the others). Tensor
// arguments are borrowed; the result is a new Tensor owned by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "ossel/torch/dispatch.h"
#include "ossel/torch/tensor.h"

namespace ossel::torch_stable::ops {

// Constant padding with 0.0; `pad` holds (before, after) pairs from the last dimension inwards.
TorchResult<Tensor> pad(const Tensor& t, std::span<const int64_t> pad);
TorchResult<Tensor> cat(std::span<const Tensor* const> tensors, int64_t dim);
// A CPU tensor of `sizes` filled with `fill` converted to `dtype`.
TorchResult<Tensor> full(std::span<const int64_t> sizes, double fill, StableDType dtype);
TorchResult<Tensor> stft(const Tensor& t, int64_t n_fft, std::optional<int64_t> hop_length,
                         std::optional<int64_t> win_length, const Tensor* window, bool normalized,
                         std::optional<bool> onesided, std::optional<bool> return_complex,
                         std::optional<bool> align_to_window);
// aten::equal: same sizes and elements. Stops with "dispatcher result is not a bool" when the
// result slot is not a bool.
TorchResult<bool> equal(const Tensor& a, const Tensor& b);
TorchResult<Tensor> zeros(std::span<const int64_t> sizes, std::optional<StableDType> dtype);
TorchResult<Tensor> reshape(const Tensor& t, std::span<const int64_t> shape);
TorchResult<Tensor> to_dtype(const Tensor& t, StableDType dtype);

}  // namespace ossel::torch_stable::ops
