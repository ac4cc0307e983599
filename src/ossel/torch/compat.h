// The tensor operations the audio features and the tensor utilities use, named after the habits
// of common tensor libraries (kind, size, to_kind, copy_data, ...).
//
// They do not return errors for libtorch failures: a failure stops the call (ossel::Panic) with
// "ossel_torch_stable::compat op failed (see stderr for the libtorch exception): " and the
// error's debug form; libtorch wrote the cause to stderr. Only from_slice, f_copy_data_u8 and
// from_data_size return errors. Tensor arguments are borrowed (addition consumes its operands);
// results are new tensors owned by the caller. A stop leaves the caller's tensors intact and
// releases what the failed operation made. All tensors are CPU tensors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/torch/ops.h"
#include "ossel/torch/tensor.h"

namespace ossel::torch_stable::compat {

// The dtype at this layer; the same members, in the same order, as StableDType.
enum class Kind : uint8_t {
  kUint8,
  kInt8,
  kInt16,
  kInt,  // 32-bit
  kInt64,
  kHalf,
  kFloat,  // 32-bit
  kDouble,
  kBool,
  kBFloat16,
  kComplexFloat,
};
// "Uint8", "Int", "Half", "Float", "ComplexFloat", ...
std::string_view kind_name(Kind kind);
std::size_t kind_element_size(Kind kind);
inline StableDType to_stable(Kind kind) { return static_cast<StableDType>(kind); }
inline Kind from_stable(StableDType dtype) { return static_cast<Kind>(dtype); }

struct Device {
  enum class Type : uint8_t { kCpu, kOther };
  Type type = Type::kCpu;
  int32_t index = 0;  // for kOther
  static Device cpu() { return Device{}; }
  static Device other(int32_t index) { return Device{Type::kOther, index}; }
  friend bool operator==(const Device&, const Device&) = default;
  // "Cpu" or "Other(3)".
  std::string debug_string() const;
};

struct Options {
  Kind kind;
  Device device = Device::cpu();
};

// Stops with the compat failure message for `error`.
[[noreturn]] void stop(const TorchStableError& error);

// The value of `result`, or the compat stop.
template <class T>
T or_stop(TorchResult<T> result) {
  if (!result) stop(result.error());
  return std::move(*result);
}

// ------------------------------------------------------------ one dispatcher operator each
Tensor contiguous(const Tensor& t);
Tensor to_kind(const Tensor& t, Kind kind);
Tensor squeeze_dim(const Tensor& t, int64_t dim);
Tensor unsqueeze(const Tensor& t, int64_t dim);
Tensor transpose(const Tensor& t, int64_t dim0, int64_t dim1);
Tensor select(const Tensor& t, int64_t dim, int64_t index);
Tensor index_select(const Tensor& t, int64_t dim, const Tensor& index);
Tensor view_as_real(const Tensor& t);
Tensor abs(const Tensor& t);
Tensor sqrt(const Tensor& t);
Tensor square(const Tensor& t);
Tensor log10(const Tensor& t);
Tensor matmul(const Tensor& a, const Tensor& b);
Tensor argmin(const Tensor& t, int64_t dim, bool keepdim);
// Clamp against a scalar in t's dtype (scalar_like).
Tensor clamp_min(const Tensor& t, double x);
Tensor clamp_max(const Tensor& t, double x);
// Only `Float` on the CPU: "only float32 hann windows are supported", then "only CPU tensors
// are supported".
Tensor hann_window(int64_t length, bool periodic, const Options& options);
Tensor reshape(const Tensor& t, std::span<const int64_t> shape);
Tensor cat(std::span<const Tensor* const> tensors, int64_t dim);
Tensor zeros(std::span<const int64_t> sizes, const Options& options);
Tensor full(std::span<const int64_t> sizes, double value, const Options& options);
Tensor full(std::span<const int64_t> sizes, int64_t value, const Options& options);
bool equal(const Tensor& a, const Tensor& b);

// ------------------------------------------------------------ the tensor itself
Kind kind(const Tensor& t);  // an unknown dtype code stops too
std::vector<int64_t> size(const Tensor& t);
int64_t dim(const Tensor& t);
int64_t numel(const Tensor& t);
void* data_ptr(const Tensor& t);
// A new handle to the same tensor.
Tensor shallow_clone(const Tensor& t);
// `device` must be the CPU ("only CPU tensors are supported"); then a shallow clone.
Tensor to_device(const Tensor& t, const Device& device);

// ------------------------------------------------------------ built from the above
// A tensor of no dimensions holding x in t's dtype: a 32-bit scalar for Float, a 64-bit one for
// Double, otherwise a 64-bit one converted.
Tensor scalar_like(const Tensor& t, double x);
// a + b; consumes both operands.
Tensor add(Tensor a, Tensor b);
// a - b.
Tensor sub(const Tensor& a, const Tensor& b);
// n values from start to end in 64-bit float, both ends exact, each half computed from its
// nearer end; n <= 0 gives shape [0]. Converted to the options' kind.
Tensor linspace(int64_t n, double start, double end, const Options& options);
// A Float (Double) tensor of `shape` holding `values`; the shape's element count must equal the
// value count, else Shape "shape {} (numel {}) != data len {}".
TorchResult<Tensor> from_slice(std::span<const float> values, std::span<const int64_t> shape);
TorchResult<Tensor> from_slice(std::span<const double> values, std::span<const int64_t> shape);

// Copies the first `numel` elements of a contiguous tensor into `dst`. Stops, in this order:
// "copy_data dst too small", "copy_data dtype mismatch" (showing both dtypes), "copy_data needs a
// contiguous tensor", "copy_data numel exceeds the tensor's element count".
void copy_data(const Tensor& t, std::span<int32_t> dst, std::size_t numel);
void copy_data(const Tensor& t, std::span<int8_t> dst, std::size_t numel);
void copy_data(const Tensor& t, std::span<uint8_t> dst, std::size_t numel);
void copy_data(const Tensor& t, std::span<int64_t> dst, std::size_t numel);

// Copies the raw bytes of the first `numel` elements into `dst`; an error text on failure.
std::optional<std::string> f_copy_data_u8(const Tensor& t, std::span<uint8_t> dst,
                                          std::size_t numel);

// torch_stable::from_data_size with its error turned into the error's display text.
std::expected<Tensor, std::string> from_data_size(std::span<const uint8_t> bytes,
                                                  std::span<const int64_t> sizes, Kind kind);

}  // namespace ossel::torch_stable::compat
