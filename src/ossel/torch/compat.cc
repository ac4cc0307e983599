// The compat tensor operations: each is one libtorch call plus the handle bookkeeping of the
// dispatcher; failures stop with the compat message.
#include "ossel/torch/compat.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>

#include "ossel/base/panic.h"

namespace ossel::torch_stable::compat {
namespace {

namespace sa = stack_arg;

// Indexed by a Kind's value, so its order must follow Kind's member order.
constexpr std::string_view kKindNames[kStableDTypeCount] = {
    "Uint8", "Int8", "Int16", "Int", "Int64", "Half",
    "Float", "Double", "Bool", "BFloat16", "ComplexFloat"};

// Calls the dispatcher operator named by `op` and `overload` with the borrowed `args`. Any failure
// becomes the compat stop, so callers only ever see a valid result.
Tensor dispatch(std::string_view op, std::string_view overload,
                std::initializer_list<StackArg> args) {
  return or_stop(call_dispatcher_tensor(op, overload, args));
}

// The equality assertions of the option checks and copy_data: the message, then both values.
template <class T>
void assert_equal(const T& left, const T& right, std::string_view message,
                  std::string_view left_text, std::string_view right_text) {
  if (left == right) return;
  // Only the already-rendered texts appear in the message, so callers format both values even when
  // the check passes.
  panic(fmt::format("{} (left: {}, right: {})", message, left_text, right_text));
}

// For example, Device::other(3) stops with "only CPU tensors are supported (left: Other(3), right:
// Cpu)".
void require_cpu(const Device& device) {
  assert_equal(device, Device::cpu(), "only CPU tensors are supported", device.debug_string(),
               Device::cpu().debug_string());
}

// The count is checked before anything is allocated. For example, shape {2, 3} with 6 values
// passes, while 5 values gives a Shape error reporting numel 6 against data len 5.
template <class T>
TorchResult<Tensor> from_slice_of(std::span<const T> values, std::span<const int64_t> shape,
                                  StableDType dtype) {
  const std::optional<int64_t> numel = checked_numel(shape);
  if (!numel || static_cast<uint64_t>(*numel) != values.size()) {
    // A negative or overflowing shape cannot match any value count; it shows as -1.
    return std::unexpected(TorchStableError{TorchStableError::Shape{
        fmt::format("shape {} (numel {}) != data len {}", shape_text(shape), numel.value_or(-1),
                    values.size())}});
  }
  TorchResult<Tensor> tensor = Tensor::empty_strided(shape, dtype);
  // An allocation error is returned as is. With zero values there is nothing to copy, so data_ptr
  // is never asked for.
  if (!tensor || values.empty()) return tensor;
  TorchResult<void*> data = tensor->data_ptr();
  if (!data) return std::unexpected(std::move(data.error()));  // the new tensor is released
  std::memcpy(*data, values.data(), values.size_bytes());
  return tensor;
}

// The checks run in the order the header documents: dst's size is checked before the tensor is
// queried at all. Then numel * sizeof(T) bytes are copied from the start of the tensor's data.
template <class T>
void copy_data_of(const Tensor& t, std::span<T> dst, std::size_t numel, StableDType member) {
  if (dst.size() < numel) panic("copy_data dst too small");
  const StableDType dtype = or_stop(t.dtype());
  assert_equal(dtype, member, "copy_data dtype mismatch", dtype_name(dtype), dtype_name(member));
  if (!or_stop(t.is_contiguous())) panic("copy_data needs a contiguous tensor");
  // The tensor's int64 count is compared as unsigned. Asking for fewer elements than the tensor
  // holds is allowed and copies a prefix.
  if (numel > static_cast<uint64_t>(compat::numel(t))) {
    panic("copy_data numel exceeds the tensor's element count");
  }
  if (numel > 0) std::memcpy(dst.data(), compat::data_ptr(t), numel * sizeof(T));
}

}  // namespace

std::string_view kind_name(Kind kind) { return kKindNames[static_cast<int>(kind)]; }

// Kind mirrors StableDType member for member, so the stable element size applies directly.
std::size_t kind_element_size(Kind kind) { return dtype_element_size(to_stable(kind)); }

std::string Device::debug_string() const {
  // For example, Device::other(3) renders as "Other(3)". A CPU device ignores its index.
  return type == Type::kCpu ? std::string("Cpu") : fmt::format("Other({})", index);
}

void stop(const TorchStableError& error) {
  panic("ossel_torch_stable::compat op failed (see stderr for the libtorch exception): " +
        error.debug_string());
}

Tensor contiguous(const Tensor& t) {
  return dispatch("aten::contiguous", "",
                  {sa::Tensor{&t}, sa::MemoryFormat{MemoryFormat::kContiguous}});
}

// Goes through ops::to_dtype rather than the dispatcher, but fails the same way.
Tensor to_kind(const Tensor& t, Kind kind) { return or_stop(ops::to_dtype(t, to_stable(kind))); }

Tensor squeeze_dim(const Tensor& t, int64_t dim) {
  return dispatch("aten::squeeze", "dim", {sa::Tensor{&t}, sa::Int{dim}});
}

Tensor unsqueeze(const Tensor& t, int64_t dim) {
  return dispatch("aten::unsqueeze", "", {sa::Tensor{&t}, sa::Int{dim}});
}

Tensor transpose(const Tensor& t, int64_t dim0, int64_t dim1) {
  return dispatch("aten::transpose", "int", {sa::Tensor{&t}, sa::Int{dim0}, sa::Int{dim1}});
}

Tensor select(const Tensor& t, int64_t dim, int64_t index) {
  return dispatch("aten::select", "int", {sa::Tensor{&t}, sa::Int{dim}, sa::Int{index}});
}

Tensor index_select(const Tensor& t, int64_t dim, const Tensor& index) {
  return dispatch("aten::index_select", "", {sa::Tensor{&t}, sa::Int{dim}, sa::Tensor{&index}});
}

Tensor view_as_real(const Tensor& t) { return dispatch("aten::view_as_real", "", {sa::Tensor{&t}}); }
Tensor abs(const Tensor& t) { return dispatch("aten::abs", "", {sa::Tensor{&t}}); }
Tensor sqrt(const Tensor& t) { return dispatch("aten::sqrt", "", {sa::Tensor{&t}}); }
Tensor square(const Tensor& t) { return dispatch("aten::square", "", {sa::Tensor{&t}}); }
Tensor log10(const Tensor& t) { return dispatch("aten::log10", "", {sa::Tensor{&t}}); }

Tensor matmul(const Tensor& a, const Tensor& b) {
  return dispatch("aten::matmul", "", {sa::Tensor{&a}, sa::Tensor{&b}});
}

Tensor argmin(const Tensor& t, int64_t dim, bool keepdim) {
  // dim is passed as an optional int that is always set, so the reduction is always along `dim`.
  return dispatch("aten::argmin", "", {sa::Tensor{&t}, sa::OptionalInt{dim}, sa::Bool{keepdim}});
}

// Uses the Tensor overload with a zero-dimension bound built in t's dtype. `scalar` lives until
// this returns, which is after the dispatcher has used it.
Tensor clamp_min(const Tensor& t, double x) {
  const Tensor scalar = scalar_like(t, x);
  return dispatch("aten::clamp_min", "Tensor", {sa::Tensor{&t}, sa::Tensor{&scalar}});
}

Tensor clamp_max(const Tensor& t, double x) {
  const Tensor scalar = scalar_like(t, x);
  return dispatch("aten::clamp_max", "Tensor", {sa::Tensor{&t}, sa::Tensor{&scalar}});
}

// The kind is checked before the device, which matches the documented order of the two messages.
Tensor hann_window(int64_t length, bool periodic, const Options& options) {
  assert_equal(options.kind, Kind::kFloat, "only float32 hann windows are supported",
               kind_name(options.kind), kind_name(Kind::kFloat));
  require_cpu(options.device);
  // The dtype is fixed to float32. The three trailing Nones leave layout, device and pin_memory
  // unset.
  return dispatch("aten::hann_window", "periodic",
                  {sa::Int{length}, sa::Bool{periodic}, sa::OptionalScalarType{StableDType::kFloat32},
                   sa::None{}, sa::None{}, sa::None{}});
}

Tensor reshape(const Tensor& t, std::span<const int64_t> shape) {
  return or_stop(ops::reshape(t, shape));
}

Tensor cat(std::span<const Tensor* const> tensors, int64_t dim) {
  return or_stop(ops::cat(tensors, dim));
}

Tensor zeros(std::span<const int64_t> sizes, const Options& options) {
  require_cpu(options.device);
  return or_stop(ops::zeros(sizes, to_stable(options.kind)));
}

Tensor full(std::span<const int64_t> sizes, double value, const Options& options) {
  require_cpu(options.device);
  return or_stop(ops::full(sizes, value, to_stable(options.kind)));
}

Tensor full(std::span<const int64_t> sizes, int64_t value, const Options& options) {
  // The value passes through double. Magnitudes above 2^53 round to the nearest double, so
  // 9007199254740993 becomes 9007199254740992.
  return full(sizes, static_cast<double>(value), options);
}

bool equal(const Tensor& a, const Tensor& b) { return or_stop(ops::equal(a, b)); }

Kind kind(const Tensor& t) { return from_stable(or_stop(t.dtype())); }

std::vector<int64_t> size(const Tensor& t) { return or_stop(t.sizes()); }

// dim and numel call the stable API directly. A nonzero status becomes a Call error naming the C
// function, then the compat stop.
int64_t dim(const Tensor& t) {
  int64_t out = 0;
  const TorchStatus status = stable_api().get_dim(t.get(), &out);
  if (status != 0) stop(TorchStableError{TorchStableError::Call{"aoti_torch_get_dim", status}});
  return out;
}

int64_t numel(const Tensor& t) {
  int64_t out = 0;
  const TorchStatus status = stable_api().get_numel(t.get(), &out);
  if (status != 0) stop(TorchStableError{TorchStableError::Call{"aoti_torch_get_numel", status}});
  return out;
}

void* data_ptr(const Tensor& t) { return or_stop(t.data_ptr()); }

// The returned Tensor owns the new handle. The data is shared with `t`, not copied.
Tensor shallow_clone(const Tensor& t) {
  TensorHandle out = nullptr;
  const TorchStatus status = stable_api().new_tensor_handle(t.get(), &out);
  if (status != 0) {
    stop(TorchStableError{TorchStableError::Call{"aoti_torch_new_tensor_handle", status}});
  }
  return Tensor(out);
}

// Since only the CPU passes, moving to it is only a new handle to the same tensor. Writes through
// either handle are seen through both.
Tensor to_device(const Tensor& t, const Device& device) {
  require_cpu(device);
  return shallow_clone(t);
}

Tensor scalar_like(const Tensor& t, double x) {
  const StableApi& api = stable_api();
  const Kind target = kind(t);
  TensorHandle out = nullptr;
  // A Float target gets a float32 scalar directly, with x rounded to float.
  if (target == Kind::kFloat) {
    const TorchStatus status = api.scalar_to_tensor_float32(static_cast<float>(x), &out);
    if (status != 0) {
      stop(TorchStableError{TorchStableError::Call{"aoti_torch_scalar_to_tensor_float32", status}});
    }
    return Tensor(out);
  }
  // Every other kind starts as a float64 scalar. For example, an Int tensor with x = 3.0 gets
  // float64 3.0, which is then converted by to_dtype.
  const TorchStatus status = api.scalar_to_tensor_float64(x, &out);
  if (status != 0) {
    stop(TorchStableError{TorchStableError::Call{"aoti_torch_scalar_to_tensor_float64", status}});
  }
  Tensor wide(out);
  if (target == Kind::kDouble) return wide;
  return or_stop(ops::to_dtype(wide, to_stable(target)));  // `wide` is released on every path
}

Tensor add(Tensor a, Tensor b) {
  // a - (-1) * b: the bound table has no add function. Both operands go when this returns.
  TensorHandle out = nullptr;
  // For example, a = [1, 2] and b = [3, 4] give [1, 2] - (-1) * [3, 4] = [4, 6].
  const TorchStatus status = stable_api().aten_subtract_tensor(a.get(), b.get(), -1.0, &out);
  if (status != 0) {
    stop(TorchStableError{TorchStableError::Call{"aoti_torch_aten_subtract_Tensor", status}});
  }
  return Tensor(out);
}

Tensor sub(const Tensor& a, const Tensor& b) {
  TensorHandle out = nullptr;
  // The same C call as add with alpha 1: a - 1 * b. Here the operands are only borrowed.
  const TorchStatus status = stable_api().aten_subtract_tensor(a.get(), b.get(), 1.0, &out);
  if (status != 0) {
    stop(TorchStableError{TorchStableError::Call{"aoti_torch_aten_subtract_Tensor", status}});
  }
  return Tensor(out);
}

Tensor linspace(int64_t n, double start, double end, const Options& options) {
  require_cpu(options.device);
  std::vector<double> values;
  // n == 1 is handled apart, because the step below would divide by n - 1 = 0. Zero or negative n
  // leaves `values` empty.
  if (n == 1) {
    values.push_back(start);
  } else if (n > 1) {
    values.resize(static_cast<std::size_t>(n));
    // For example, n = 5, start 0 and end 1 give step 0.25 and half 2. Indices 0 and 1 come from
    // start (0, 0.25), and indices 2, 3 and 4 come from end (0.5, 0.75, 1), so the last value is
    // exactly `end`.
    const double step = (end - start) / static_cast<double>(n - 1);
    const int64_t half = n / 2;
    for (int64_t i = 0; i < n; ++i) {
      values[static_cast<std::size_t>(i)] = i < half ? start + step * static_cast<double>(i)
                                                     : end - step * static_cast<double>(n - 1 - i);
    }
  }
  // One dimension holding the count, which is 0 when n <= 0.
  const int64_t shape[] = {static_cast<int64_t>(values.size())};
  Tensor wide = or_stop(from_slice(std::span<const double>(values), shape));
  // The values are always computed in 64-bit float. Double is returned without conversion; any
  // other kind is converted once at the end.
  if (options.kind == Kind::kDouble) return wide;
  return or_stop(ops::to_dtype(wide, to_stable(options.kind)));
}

TorchResult<Tensor> from_slice(std::span<const float> values, std::span<const int64_t> shape) {
  return from_slice_of(values, shape, StableDType::kFloat32);
}

TorchResult<Tensor> from_slice(std::span<const double> values, std::span<const int64_t> shape) {
  return from_slice_of(values, shape, StableDType::kFloat64);
}

void copy_data(const Tensor& t, std::span<int32_t> dst, std::size_t numel) {
  copy_data_of(t, dst, numel, StableDType::kInt32);
}
void copy_data(const Tensor& t, std::span<int8_t> dst, std::size_t numel) {
  copy_data_of(t, dst, numel, StableDType::kInt8);
}
void copy_data(const Tensor& t, std::span<uint8_t> dst, std::size_t numel) {
  copy_data_of(t, dst, numel, StableDType::kUint8);
}
void copy_data(const Tensor& t, std::span<int64_t> dst, std::size_t numel) {
  copy_data_of(t, dst, numel, StableDType::kInt64);
}

// Unlike copy_data, this accepts any dtype and copies raw bytes, and it reports failures as text
// rather than stopping. Only kind(t), used to get the element size, can still stop. The checks run
// in this order: size overflow, dst length, contiguity, then element count. For example, 3 Int64
// elements need dst to hold 24 bytes.
std::optional<std::string> f_copy_data_u8(const Tensor& t, std::span<uint8_t> dst,
                                          std::size_t numel) {
  const std::size_t element_size = kind_element_size(kind(t));
  std::size_t byte_count = 0;
  // byte_count = numel * element_size, checked.
  if (__builtin_mul_overflow(numel, element_size, &byte_count)) {
    return fmt::format("f_copy_data_u8: {} elements of {} bytes overflow", numel, element_size);
  }
  if (dst.size() < byte_count) {
    return fmt::format("f_copy_data_u8: dst {} bytes < needed {}", dst.size(), byte_count);
  }
  TorchResult<bool> contiguous = t.is_contiguous();
  if (!contiguous) return contiguous.error().to_string();
  if (!*contiguous) return std::string("f_copy_data_u8 needs a contiguous tensor");
  // The count is read directly rather than through compat::numel, so that a failure returns text
  // instead of stopping.
  int64_t own = 0;
  const TorchStatus status = stable_api().get_numel(t.get(), &own);
  if (status != 0) return TorchStableError{TorchStableError::Call{"aoti_torch_get_numel", status}}.to_string();
  if (numel > static_cast<uint64_t>(own)) {
    return fmt::format("f_copy_data_u8: numel {} > tensor numel {}", numel, own);
  }
  // Zero bytes to copy returns before the data pointer is requested.
  if (byte_count == 0) return std::nullopt;
  TorchResult<void*> data = t.data_ptr();
  if (!data) return data.error().to_string();
  std::memcpy(dst.data(), *data, byte_count);
  return std::nullopt;
}

// A failure keeps only the error's text; its kind is dropped.
std::expected<Tensor, std::string> from_data_size(std::span<const uint8_t> bytes,
                                                  std::span<const int64_t> sizes, Kind kind) {
  TorchResult<Tensor> tensor = torch_stable::from_data_size(bytes, sizes, to_stable(kind));
  if (!tensor) return std::unexpected(tensor.error().to_string());
  return std::move(*tensor);
}

}  // namespace ossel::torch_stable::compat
