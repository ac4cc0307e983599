// The dispatcher call: arguments become 64-bit stack slots (new tensor handles, list handles and
// 8-byte boxes that libtorch takes over), the operator runs, and the first slots come back as
// results.
//
// Until the dispatcher is called the slots belong to us: a conversion that fails part way
// releases everything made for the earlier arguments, so no handle, list or box is lost.
#include "ossel/torch/dispatch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "ossel/base/panic.h"

namespace ossel::torch_stable {
namespace {

// How a converted slot must be released if the call never reaches the dispatcher.
enum class SlotOwns : uint8_t {
  kNothing,
  kTensor,     // a tensor handle
  kList,       // a list handle (its tensor handles, if any, listed in `list_tensors`)
  kBox,        // an 8-byte box
  kTensorBox,  // a box holding a tensor handle
};

// Slots of a small call live on the C++ stack; the operators this module calls take at most
// nine arguments.
constexpr std::size_t kInlineSlots = 12;

class SlotStack {
 public:
  explicit SlotStack(std::size_t count) : count_(count) {
    if (count > kInlineSlots) {
      heap_slots_.resize(count);
      heap_owns_.resize(count);
      slots_ = heap_slots_.data();
      owns_ = heap_owns_.data();
    } else {
      slots_ = inline_slots_.data();
      owns_ = inline_owns_.data();
    }
    std::memset(slots_, 0, count * sizeof(StableIValue));
    std::memset(owns_, 0, count * sizeof(SlotOwns));
  }
  SlotStack(const SlotStack&) = delete;
  SlotStack& operator=(const SlotStack&) = delete;

  // Releases what the unconverted call still owns, unless `hand_over` ran.
  ~SlotStack() {
    if (handed_over_) return;
    const StableApi& api = stable_api();
    for (std::size_t i = 0; i < count_; ++i) {
      switch (owns_[i]) {
        case SlotOwns::kNothing:
          break;
        case SlotOwns::kTensor:
          api.delete_tensor_object(as_pointer(slots_[i]));
          break;
        case SlotOwns::kList:
          api.delete_list(as_pointer(slots_[i]));
          break;
        case SlotOwns::kBox:
          api.dealloc(as_pointer(slots_[i]));
          break;
        case SlotOwns::kTensorBox: {
          void* box = as_pointer(slots_[i]);
          api.delete_tensor_object(as_pointer(*static_cast<StableIValue*>(box)));
          api.dealloc(box);
          break;
        }
      }
    }
    for (TensorHandle handle : list_tensors_) api.delete_tensor_object(handle);
  }

  StableIValue* data() { return slots_; }
  void set(std::size_t i, StableIValue value, SlotOwns owns) {
    slots_[i] = value;
    owns_[i] = owns;
  }
  // Tensor handles pushed into a list slot, released with it on failure.
  std::vector<TensorHandle>& list_tensors() { return list_tensors_; }
  // From here on libtorch owns every converted slot.
  void hand_over() { handed_over_ = true; }

  static void* as_pointer(StableIValue value) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
  }

 private:
  std::size_t count_;
  StableIValue* slots_;
  SlotOwns* owns_;
  std::array<StableIValue, kInlineSlots> inline_slots_;
  std::array<SlotOwns, kInlineSlots> inline_owns_;
  std::vector<StableIValue> heap_slots_;
  std::vector<SlotOwns> heap_owns_;
  std::vector<TensorHandle> list_tensors_;
  bool handed_over_ = false;
};

StableIValue from_pointer(const void* pointer) {
  return static_cast<StableIValue>(reinterpret_cast<uintptr_t>(pointer));
}

TorchResult<TensorHandle> new_handle(const StableApi& api, const Tensor& tensor) {
  TensorHandle out = nullptr;
  const TorchStatus status = api.new_tensor_handle(tensor.get(), &out);
  if (status != 0) return call_error("aoti_torch_new_tensor_handle", status);
  return out;
}

// An 8-byte box from libtorch's allocator holding `value`.
StableIValue* new_box(const StableApi& api, StableIValue value) {
  void* memory = api.alloc(sizeof(StableIValue));
  if (memory == nullptr) panic("operator new failed");
  auto* box = static_cast<StableIValue*>(memory);
  *box = value;
  return box;
}

StableIValue dtype_value(const StableApi& api, StableDType dtype) {
  return static_cast<StableIValue>(static_cast<uint32_t>(api.dtype_code(dtype)));
}

// A new list holding a new handle to each tensor. On failure the list and the handles already
// pushed are released (deleting a list does not delete the tensors in it). On success the
// handles are also appended to `pushed_out` when given.
TorchResult<ListHandle> make_tensor_list(const StableApi& api,
                                         std::span<const Tensor* const> tensors,
                                         std::vector<TensorHandle>* pushed_out) {
  ListHandle list = nullptr;
  TorchStatus status = api.new_list_reserve_size(0, &list);
  if (status != 0) return call_error("torch_new_list_reserve_size", status);
  std::vector<TensorHandle> pushed;
  pushed.reserve(tensors.size());
  auto fail = [&](std::string_view func, TorchStatus code) {
    api.delete_list(list);
    for (TensorHandle handle : pushed) api.delete_tensor_object(handle);
    return call_error(func, code);
  };
  for (const Tensor* tensor : tensors) {
    TensorHandle handle = nullptr;
    status = api.new_tensor_handle(tensor->get(), &handle);
    if (status != 0) return fail("aoti_torch_new_tensor_handle", status);
    status = api.list_push_back(list, from_pointer(handle));
    if (status != 0) {
      api.delete_tensor_object(handle);
      return fail("torch_list_push_back", status);
    }
    pushed.push_back(handle);
  }
  if (pushed_out != nullptr) pushed_out->insert(pushed_out->end(), pushed.begin(), pushed.end());
  return list;
}

// Converts `arg` into slot `i`. On failure the slot stays empty; earlier slots are released by
// the SlotStack.
TorchResult<void> convert(const StableApi& api, const StackArg& arg, std::size_t i,
                          SlotStack& stack) {
  struct Visitor {
    const StableApi& api;
    std::size_t i;
    SlotStack& stack;

    TorchResult<void> operator()(const stack_arg::Tensor& a) const {
      TorchResult<TensorHandle> handle = new_handle(api, *a.tensor);
      if (!handle) return std::unexpected(std::move(handle.error()));
      stack.set(i, from_pointer(*handle), SlotOwns::kTensor);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::Int& a) const {
      stack.set(i, static_cast<StableIValue>(a.value), SlotOwns::kNothing);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::Double& a) const {
      stack.set(i, std::bit_cast<StableIValue>(a.value), SlotOwns::kNothing);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::Bool& a) const {
      stack.set(i, a.value ? 1 : 0, SlotOwns::kNothing);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::ScalarType& a) const {
      stack.set(i, dtype_value(api, a.dtype), SlotOwns::kNothing);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::MemoryFormat& a) const {
      const int32_t code = a.format == MemoryFormat::kContiguous
                               ? api.memory_format_contiguous()
                               : api.memory_format_preserve();
      stack.set(i, static_cast<StableIValue>(static_cast<uint32_t>(code)), SlotOwns::kNothing);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::IntList& a) const {
      ListHandle list = nullptr;
      TorchStatus status = api.new_list_reserve_size(0, &list);
      if (status != 0) return call_error("torch_new_list_reserve_size", status);
      for (int64_t value : a.values) {
        status = api.list_push_back(list, static_cast<StableIValue>(value));
        if (status != 0) {
          api.delete_list(list);
          return call_error("torch_list_push_back", status);
        }
      }
      stack.set(i, from_pointer(list), SlotOwns::kList);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::TensorList& a) const {
      // The handles inside belong to the list; a later failure releases them with it.
      TorchResult<ListHandle> list = make_tensor_list(api, a.tensors, &stack.list_tensors());
      if (!list) return std::unexpected(std::move(list.error()));
      stack.set(i, from_pointer(*list), SlotOwns::kList);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::None&) const {
      stack.set(i, 0, SlotOwns::kNothing);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::OptionalInt& a) const {
      if (!a.value) return (*this)(stack_arg::None{});
      stack.set(i, from_pointer(new_box(api, static_cast<StableIValue>(*a.value))),
                SlotOwns::kBox);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::OptionalBool& a) const {
      if (!a.value) return (*this)(stack_arg::None{});
      stack.set(i, from_pointer(new_box(api, *a.value ? 1 : 0)), SlotOwns::kBox);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::OptionalTensor& a) const {
      if (a.tensor == nullptr) return (*this)(stack_arg::None{});
      TorchResult<TensorHandle> handle = new_handle(api, *a.tensor);
      if (!handle) return std::unexpected(std::move(handle.error()));
      StableIValue* box = nullptr;
      try {
        box = new_box(api, from_pointer(*handle));
      } catch (...) {
        api.delete_tensor_object(*handle);
        throw;
      }
      stack.set(i, from_pointer(box), SlotOwns::kTensorBox);
      return {};
    }
    TorchResult<void> operator()(const stack_arg::OptionalScalarType& a) const {
      if (!a.dtype) return (*this)(stack_arg::None{});
      stack.set(i, from_pointer(new_box(api, dtype_value(api, *a.dtype))), SlotOwns::kBox);
      return {};
    }

  };
  return std::visit(Visitor{api, i, stack}, arg);
}

std::string nul_terminated(std::string_view text, const char* stop) {
  if (text.find('\0') != std::string_view::npos) panic(stop);
  return std::string(text);
}

}  // namespace

StackValues::~StackValues() {
  if (values_.empty()) return;
  const StableApi& api = stable_api();
  for (const StackValue& value : values_) {
    if (value.kind == ReturnKind::kTensor && value.raw != 0) {
      api.delete_tensor_object(reinterpret_cast<TensorHandle>(static_cast<uintptr_t>(value.raw)));
    }
  }
}

StackValue StackValues::take_last() {
  StackValue last = values_.back();
  values_.pop_back();
  return last;
}

TorchResult<ListHandle> new_tensor_list(std::span<const Tensor* const> tensors) {
  return make_tensor_list(stable_api(), tensors, nullptr);
}

TorchResult<StackValues> call_dispatcher(std::string_view op_name, std::string_view overload_name,
                                         std::span<const StackArg> args,
                                         std::span<const ReturnKind> return_kinds) {
  const StableApi& api = stable_api();
  const std::size_t slot_count = std::max(args.size(), return_kinds.size());
  SlotStack stack(slot_count);
  for (std::size_t i = 0; i < args.size(); ++i) {
    TorchResult<void> converted = convert(api, args[i], i, stack);
    if (!converted) return std::unexpected(std::move(converted.error()));
  }
  const std::string op = nul_terminated(op_name, "op name with NUL");
  const std::string overload = nul_terminated(overload_name, "overload with NUL");
  stack.hand_over();
  const TorchStatus status =
      api.call_dispatcher(op.c_str(), overload.c_str(), stack.data(), kExtensionBuildVersion);
  if (status != 0) return call_error("torch_call_dispatcher", status);
  StackValues results;
  const std::size_t result_count = std::min(slot_count, return_kinds.size());
  for (std::size_t i = 0; i < result_count; ++i) {
    const StableIValue raw = stack.data()[i];
    results.push_back(StackValue{return_kinds[i], (raw & 0xFF) != 0, raw});
  }
  return results;
}

TorchResult<Tensor> call_dispatcher_tensor(std::string_view op_name,
                                           std::string_view overload_name,
                                           std::span<const StackArg> args) {
  static constexpr ReturnKind kTensorReturn[] = {ReturnKind::kTensor};
  TorchResult<StackValues> results = call_dispatcher(op_name, overload_name, args, kTensorReturn);
  if (!results) return std::unexpected(std::move(results.error()));
  if (results->empty()) panic("dispatcher result is not a tensor");
  const StackValue last = results->take_last();
  if (last.kind != ReturnKind::kTensor) panic("dispatcher result is not a tensor");
  return Tensor(SlotStack::as_pointer(last.raw));
}

}  // namespace ossel::torch_stable
