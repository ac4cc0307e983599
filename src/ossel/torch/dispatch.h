// Calling any registered operator through libtorch's dispatcher: the argument encoding onto a
// stack of 64-bit values and the reading of the results.
//
//   auto t = call_dispatcher_tensor("aten::unsqueeze", "", {stack_arg::Tensor{&x},
//                                                          stack_arg::Int{0}});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ossel/torch/tensor.h"

namespace ossel::torch_stable {

enum class MemoryFormat : uint8_t { kContiguous, kPreserve };

// One operator argument. Tensors are borrowed: the stack gets a new handle, which the dispatcher
// takes over, and the caller keeps its own. Lists are borrowed for the duration of the call.
namespace stack_arg {
struct Tensor {
  const torch_stable::Tensor* tensor;
};
struct Int {
  int64_t value;
};
struct Double {
  double value;
};
struct Bool {
  bool value;
};
struct ScalarType {
  StableDType dtype;
};
struct MemoryFormat {
  torch_stable::MemoryFormat format;
};
struct IntList {
  std::span<const int64_t> values;
};
struct TensorList {
  std::span<const torch_stable::Tensor* const> tensors;
};
struct None {};
struct OptionalInt {
  std::optional<int64_t> value;
};
struct OptionalBool {
  std::optional<bool> value;
};
struct OptionalTensor {
  const torch_stable::Tensor* tensor;  // null when absent
};
struct OptionalScalarType {
  std::optional<StableDType> dtype;
};
}  // namespace stack_arg

using StackArg =
    std::variant<stack_arg::Tensor, stack_arg::Int, stack_arg::Double, stack_arg::Bool,
                 stack_arg::ScalarType, stack_arg::MemoryFormat, stack_arg::IntList,
                 stack_arg::TensorList, stack_arg::None, stack_arg::OptionalInt,
                 stack_arg::OptionalBool, stack_arg::OptionalTensor,
                 stack_arg::OptionalScalarType>;

// What the caller expects in a result slot.
enum class ReturnKind : uint8_t { kTensor, kBool };

// One result slot. A kTensor value owns the tensor handle in `raw` while it sits in a
// StackValues list.
struct StackValue {
  ReturnKind kind;
  bool is_true;  // the lowest byte of the slot is nonzero
  StableIValue raw;
};

// The results of one call, in slot order. Dropping the list deletes the handle of every
// kTensor entry still in it; `take_last` hands the last entry (and its handle) to the caller.
class StackValues {
 public:
  StackValues() = default;
  StackValues(StackValues&& other) noexcept : values_(std::move(other.values_)) {
    other.values_.clear();
  }
  StackValues& operator=(StackValues&&) = delete;
  StackValues(const StackValues&) = delete;
  StackValues& operator=(const StackValues&) = delete;
  ~StackValues();

  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const StackValue& operator[](std::size_t i) const { return values_[i]; }
  void push_back(StackValue value) { values_.push_back(value); }
  // Removes and returns the last entry; the list must not be empty.
  StackValue take_last();

 private:
  std::vector<StackValue> values_;
};

// Runs `op_name` ("aten::" plus the operator) with `overload_name` ("" for the default one).
// The stack has max(args, return kinds) slots; slots past the arguments are 0. When converting
// argument k fails, everything made for arguments 0..k-1 is released before the `Call` error
// returns; once the dispatcher was called, libtorch owns what was passed. Stops: "operator new
// failed", "op name with NUL", "overload with NUL".
TorchResult<StackValues> call_dispatcher(std::string_view op_name, std::string_view overload_name,
                                         std::span<const StackArg> args,
                                         std::span<const ReturnKind> return_kinds);
inline TorchResult<StackValues> call_dispatcher(std::string_view op_name,
                                                std::string_view overload_name,
                                                std::initializer_list<StackArg> args,
                                                std::initializer_list<ReturnKind> return_kinds) {
  return call_dispatcher(op_name, overload_name, std::span<const StackArg>(args),
                         std::span<const ReturnKind>(return_kinds));
}

// call_dispatcher with the single return kind kTensor; the last result becomes the Tensor.
// Stops with "dispatcher result is not a tensor" when that result is not a tensor.
TorchResult<Tensor> call_dispatcher_tensor(std::string_view op_name,
                                           std::string_view overload_name,
                                           std::span<const StackArg> args);
inline TorchResult<Tensor> call_dispatcher_tensor(std::string_view op_name,
                                                  std::string_view overload_name,
                                                  std::initializer_list<StackArg> args) {
  return call_dispatcher_tensor(op_name, overload_name, std::span<const StackArg>(args));
}

// A new list handle holding a new handle to each tensor, in order. On failure the list and the
// handles already pushed are released.
TorchResult<ListHandle> new_tensor_list(std::span<const Tensor* const> tensors);

// The extension build version passed to the dispatcher: stable ABI 2.11.
inline constexpr uint64_t kExtensionBuildVersion = (uint64_t{2} << 56) | (uint64_t{11} << 48);

}  // namespace ossel::torch_stable
