// The operators of ops.h, each one libtorch call.
#include "ossel/torch/ops.h"

#include "ossel/base/panic.h"

namespace ossel::torch_stable::ops {

namespace sa = stack_arg;

// The fill value is passed by address, so it is a local that outlives the call. Each (before,
// after) pair widens one dimension: pad {1, 2} turns a last dimension of 5 into 1 + 5 + 2 = 8.
TorchResult<Tensor> pad(const Tensor& t, std::span<const int64_t> pad) {
  double fill = 0.0;
  TensorHandle out = nullptr;
  const TorchStatus status = stable_api().aten_pad(
      t.get(), pad.data(), static_cast<int64_t>(pad.size()), "constant", &fill, &out);
  // `out` is wrapped in a Tensor only when the status is 0; on failure the error names the C
  // function and its code.
  if (status != 0) return call_error("aoti_torch_aten_pad", status);
  return Tensor(out);
}

TorchResult<Tensor> cat(std::span<const Tensor* const> tensors, int64_t dim) {
  // Each tensor in `tensors` gets a new handle inside a list that the dispatcher takes over; the
  // caller's tensors stay theirs.
  return call_dispatcher_tensor("aten::cat", "", {sa::TensorList{tensors}, sa::Int{dim}});
}

TorchResult<Tensor> full(std::span<const int64_t> sizes, double fill, StableDType dtype) {
  const StableApi& api = stable_api();
  // The dtype and device arguments are passed by pointer, so they are held in locals that live
  // through the call.
  int32_t dtype_code = api.dtype_code(dtype);
  int32_t device_type = api.cpu_device_type;
  TensorHandle out = nullptr;
  const TorchStatus status =
      api.aten_full(sizes.data(), static_cast<int64_t>(sizes.size()), fill, &dtype_code, nullptr,
                    &device_type, 0, nullptr, &out);
  if (status != 0) return call_error("aoti_torch_aten_full", status);
  return Tensor(out);
}

// The nine arguments follow aten::stft's schema order; a null `window` and empty optionals become
// None slots.
TorchResult<Tensor> stft(const Tensor& t, int64_t n_fft, std::optional<int64_t> hop_length,
                         std::optional<int64_t> win_length, const Tensor* window, bool normalized,
                         std::optional<bool> onesided, std::optional<bool> return_complex,
                         std::optional<bool> align_to_window) {
  return call_dispatcher_tensor(
      "aten::stft", "",
      {sa::Tensor{&t}, sa::Int{n_fft}, sa::OptionalInt{hop_length}, sa::OptionalInt{win_length},
       sa::OptionalTensor{window}, sa::Bool{normalized}, sa::OptionalBool{onesided},
       sa::OptionalBool{return_complex}, sa::OptionalBool{align_to_window}});
}

TorchResult<bool> equal(const Tensor& a, const Tensor& b) {
  // The single result slot is read as a bool: `is_true` is set when its lowest byte is nonzero.
  TorchResult<StackValues> results =
      call_dispatcher("aten::equal", "", {sa::Tensor{&a}, sa::Tensor{&b}}, {ReturnKind::kBool});
  if (!results) return std::unexpected(std::move(results.error()));
  if (results->empty()) panic("dispatcher result is not a bool");
  const StackValue last = results->take_last();
  if (last.kind != ReturnKind::kBool) {
    // take_last gave this function the handle of an unexpected tensor result; it goes to a Tensor
    // that is dropped at once, before the stop.
    if (last.kind == ReturnKind::kTensor) Tensor dropped(reinterpret_cast<TensorHandle>(last.raw));
    panic("dispatcher result is not a bool");
  }
  return last.is_true;
}

// The three trailing None slots leave the remaining optional arguments of aten::zeros at their
// defaults.
TorchResult<Tensor> zeros(std::span<const int64_t> sizes, std::optional<StableDType> dtype) {
  return call_dispatcher_tensor(
      "aten::zeros", "",
      {sa::IntList{sizes}, sa::OptionalScalarType{dtype}, sa::None{}, sa::None{}, sa::None{}});
}

TorchResult<Tensor> reshape(const Tensor& t, std::span<const int64_t> shape) {
  return call_dispatcher_tensor("aten::reshape", "", {sa::Tensor{&t}, sa::IntList{shape}});
}

// The two false Bools fill non_blocking and copy of the "dtype" overload; None leaves the memory
// format unset.
TorchResult<Tensor> to_dtype(const Tensor& t, StableDType dtype) {
  return call_dispatcher_tensor(
      "aten::to", "dtype",
      {sa::Tensor{&t}, sa::ScalarType{dtype}, sa::Bool{false}, sa::Bool{false}, sa::None{}});
}

}  // namespace ossel::torch_stable::ops
