// Binding to libtorch's stable C interface, looked up at run time in the copy of libtorch
// that the Python `torch` package has already loaded into the process.
//
// The module never links libtorch: `init` finds the resident library by name and binds a
// table of its C functions once per process; every tensor operation calls through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace ossel::torch_stable {

// Opaque libtorch handles.
using TensorHandle = void*;
using ListHandle = void*;
using StableIValue = uint64_t;
using TorchStatus = int32_t;  // 0 is success; on failure libtorch wrote the reason to stderr

// The dtypes the binding knows, in the order of their code functions in the table.
enum class StableDType : uint8_t {
  kUint8,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kFloat16,
  kFloat32,
  kFloat64,
  kBool,
  kBFloat16,
  kComplex64,
};
inline constexpr int kStableDTypeCount = 11;
std::string_view dtype_name(StableDType dtype);  // "Int32", "Float32", ...
size_t dtype_element_size(StableDType dtype);

// The four failures of the binding and of the calls made through it.
struct TorchStableError {
  struct Load {
    std::string text;
  };
  struct Call {
    std::string_view func;  // the symbol's name, a static text
    TorchStatus code;
  };
  struct UnknownDtype {
    int32_t code;
  };
  struct Shape {
    std::string text;
  };
  std::variant<Load, Call, UnknownDtype, Shape> error;

  // "load error: ...", "{func} failed with AOTITorchError {code} (see stderr)", ...
  std::string to_string() const;
  // Load("..."), Call { func: "...", code: 1 }, UnknownDtype(7), Shape("...")
  std::string debug_string() const;
};

// The process-wide table of bound functions; written once by `init`, read by every call.
struct StableApi {
  using DTypeFn = int32_t (*)();
  // 1-23: tensor and list functions, in lookup order.
  TorchStatus (*empty_strided)(int64_t ndim, const int64_t* sizes, const int64_t* strides,
                               int32_t dtype, int32_t device_type, int32_t device_index,
                               TensorHandle* out);
  TorchStatus (*delete_tensor_object)(TensorHandle tensor);
  TorchStatus (*new_tensor_handle)(TensorHandle tensor, TensorHandle* out);
  void* copy_;  // required at binding, never called
  TorchStatus (*get_data_ptr)(TensorHandle tensor, void** out);
  TorchStatus (*get_dim)(TensorHandle tensor, int64_t* out);
  TorchStatus (*get_numel)(TensorHandle tensor, int64_t* out);
  TorchStatus (*get_sizes)(TensorHandle tensor, int64_t** out);
  void* get_strides;  // required at binding, never called
  TorchStatus (*get_dtype)(TensorHandle tensor, int32_t* out);
  void* get_device_type;  // required at binding, never called
  TorchStatus (*is_contiguous)(TensorHandle tensor, bool* out);
  TorchStatus (*scalar_to_tensor_float32)(float value, TensorHandle* out);
  TorchStatus (*scalar_to_tensor_float64)(double value, TensorHandle* out);
  void* item_float64;  // required at binding, never called
  void* item_int64;    // required at binding, never called
  TorchStatus (*call_dispatcher)(const char* op_name, const char* overload_name,
                                 StableIValue* stack, uint64_t extension_build_version);
  TorchStatus (*new_list_reserve_size)(size_t size, ListHandle* out);
  TorchStatus (*list_push_back)(ListHandle list, StableIValue value);
  TorchStatus (*delete_list)(ListHandle list);
  TorchStatus (*aten_subtract_tensor)(TensorHandle self, TensorHandle other, double alpha,
                                      TensorHandle* out);
  TorchStatus (*aten_full)(const int64_t* sizes, int64_t ndim, double fill_value,
                           int32_t* dtype, int32_t* layout, int32_t* device_type,
                           int32_t device_index, int32_t* pin_memory, TensorHandle* out);
  TorchStatus (*aten_pad)(TensorHandle self, const int64_t* pad, int64_t pad_len,
                          const char* mode, double* value, TensorHandle* out);
  // 24-34: one code function per StableDType, in StableDType order.
  DTypeFn dtype_fns[kStableDTypeCount];
  // 35-37.
  DTypeFn device_type_cpu;
  DTypeFn memory_format_contiguous;
  DTypeFn memory_format_preserve;

  // Allocator for the boxed optional values handed to the dispatcher, which libtorch frees:
  // the process's global operator new, or malloc when there is none.
  void* (*alloc)(size_t size);
  // Frees a box made by `alloc` that never reached libtorch (an argument conversion that
  // failed part way): the matching global operator delete, or free.
  void (*dealloc)(void* box);
  int32_t cpu_device_type;

  int32_t dtype_code(StableDType dtype) const {
    return dtype_fns[static_cast<int>(dtype)]();
  }
};

// The 37 symbols bound by `init`, in lookup order.
inline constexpr int kStableSymbolCount = 37;
extern const char* const kStableSymbols[kStableSymbolCount];

// Binds the table from the library already resident under `library_name` (never loads one).
// Once bound, later calls succeed at once. A failure leaves the process unbound, so a later
// call can succeed after `torch` was imported. Thread-safe; the first stored table stays.
std::expected<void, TorchStableError> init(std::string_view library_name);

// Whether `init` has succeeded in this process.
bool is_bound();

// The bound table; stops the call when nothing is bound.
const StableApi& stable_api();

// The library name looked up on this platform.
inline constexpr std::string_view kLibtorchCpuName = "libtorch_cpu.so";

}  // namespace ossel::torch_stable
