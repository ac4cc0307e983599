// Finding the resident libtorch and binding its stable C functions.
#include "ossel/torch/stable_api.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "ossel/base/debug_text.h"
#include "ossel/base/panic.h"

namespace ossel::torch_stable {
namespace {

// Indexed by the value of StableDType, so this order must match that enum and the dtype symbols at
// positions 23 to 33 of kStableSymbols.
constexpr std::string_view kDTypeNames[kStableDTypeCount] = {
    "Uint8", "Int8", "Int16", "Int32", "Int64", "Float16",
    "Float32", "Float64", "Bool", "BFloat16", "Complex64"};
// Bytes per element in the same order as kDTypeNames; Complex64 counts as 8, two 4-byte floats.
constexpr size_t kDTypeSizes[kStableDTypeCount] = {1, 1, 2, 4, 8, 2, 4, 8, 1, 2, 8};

// Written once under `bind_mutex`; `bound` publishes it with release ordering.
StableApi g_api;
// Acquire loads of this flag see the table stored before the release store in init.
std::atomic<bool> g_bound{false};
std::mutex g_bind_mutex;

// Turns a symbol address from dlsym into the function-pointer type of `field`, inferred from the
// field itself.
template <class Fn>
void assign(Fn& field, void* symbol) {
  field = reinterpret_cast<Fn>(symbol);
}

// Each index into `fns` is the position of that name in kStableSymbols; copy_, get_strides,
// get_device_type, item_float64 and item_int64 are kept as untyped pointers.
StableApi table_from(void* const (&fns)[kStableSymbolCount]) {
  StableApi api{};
  assign(api.empty_strided, fns[0]);
  assign(api.delete_tensor_object, fns[1]);
  assign(api.new_tensor_handle, fns[2]);
  api.copy_ = fns[3];
  assign(api.get_data_ptr, fns[4]);
  assign(api.get_dim, fns[5]);
  assign(api.get_numel, fns[6]);
  assign(api.get_sizes, fns[7]);
  api.get_strides = fns[8];
  assign(api.get_dtype, fns[9]);
  api.get_device_type = fns[10];
  assign(api.is_contiguous, fns[11]);
  assign(api.scalar_to_tensor_float32, fns[12]);
  assign(api.scalar_to_tensor_float64, fns[13]);
  api.item_float64 = fns[14];
  api.item_int64 = fns[15];
  assign(api.call_dispatcher, fns[16]);
  assign(api.new_list_reserve_size, fns[17]);
  assign(api.list_push_back, fns[18]);
  assign(api.delete_list, fns[19]);
  assign(api.aten_subtract_tensor, fns[20]);
  assign(api.aten_full, fns[21]);
  assign(api.aten_pad, fns[22]);
  // The eleven dtype functions sit at fns[23] to fns[33], one for each StableDType in order.
  for (int i = 0; i < kStableDTypeCount; ++i) assign(api.dtype_fns[i], fns[23 + i]);
  assign(api.device_type_cpu, fns[34]);
  assign(api.memory_format_contiguous, fns[35]);
  assign(api.memory_format_preserve, fns[36]);
  return api;
}

}  // namespace

// The order of this list is the contract with table_from: inserting a name shifts every later
// index there.
const char* const kStableSymbols[kStableSymbolCount] = {
    "aoti_torch_empty_strided",
    "aoti_torch_delete_tensor_object",
    "aoti_torch_new_tensor_handle",
    "aoti_torch_copy_",
    "aoti_torch_get_data_ptr",
    "aoti_torch_get_dim",
    "aoti_torch_get_numel",
    "aoti_torch_get_sizes",
    "aoti_torch_get_strides",
    "aoti_torch_get_dtype",
    "aoti_torch_get_device_type",
    "aoti_torch_is_contiguous",
    "aoti_torch_scalar_to_tensor_float32",
    "aoti_torch_scalar_to_tensor_float64",
    "aoti_torch_item_float64",
    "aoti_torch_item_int64",
    "torch_call_dispatcher",
    "torch_new_list_reserve_size",
    "torch_list_push_back",
    "torch_delete_list",
    "aoti_torch_aten_subtract_Tensor",
    "aoti_torch_aten_full",
    "aoti_torch_aten_pad",
    "aoti_torch_dtype_uint8",
    "aoti_torch_dtype_int8",
    "aoti_torch_dtype_int16",
    "aoti_torch_dtype_int32",
    "aoti_torch_dtype_int64",
    "aoti_torch_dtype_float16",
    "aoti_torch_dtype_float32",
    "aoti_torch_dtype_float64",
    "aoti_torch_dtype_bool",
    "aoti_torch_dtype_bfloat16",
    "aoti_torch_dtype_complex64",
    "aoti_torch_device_type_cpu",
    "aoti_torch_memory_format_contiguous_format",
    "aoti_torch_memory_format_preserve_format",
};

// `dtype` must have a value below kStableDTypeCount; the table is read with no range check.
std::string_view dtype_name(StableDType dtype) {
  return kDTypeNames[static_cast<int>(dtype)];
}

size_t dtype_element_size(StableDType dtype) { return kDTypeSizes[static_cast<int>(dtype)]; }

std::string TorchStableError::to_string() const {
  struct Visitor {
    std::string operator()(const Load& e) const { return "load error: " + e.text; }
    std::string operator()(const Call& e) const {
      // For func "aoti_torch_aten_pad" and code 1 this gives "aoti_torch_aten_pad failed with
      // AOTITorchError 1 (see stderr)".
      return fmt::format("{} failed with AOTITorchError {} (see stderr)", e.func, e.code);
    }
    std::string operator()(const UnknownDtype& e) const {
      return fmt::format("unknown runtime dtype constant {}", e.code);
    }
    std::string operator()(const Shape& e) const { return e.text; }
  };
  return std::visit(Visitor{}, error);
}

std::string TorchStableError::debug_string() const {
  struct Visitor {
    std::string operator()(const Load& e) const {
      return "Load(" + debug_text::quoted(e.text) + ")";
    }
    std::string operator()(const Call& e) const {
      // The doubled braces are fmt's escape for literal { and } around the fields.
      return fmt::format("Call {{ func: {}, code: {} }}", debug_text::quoted(e.func), e.code);
    }
    std::string operator()(const UnknownDtype& e) const {
      return fmt::format("UnknownDtype({})", e.code);
    }
    std::string operator()(const Shape& e) const {
      return "Shape(" + debug_text::quoted(e.text) + ")";
    }
  };
  return std::visit(Visitor{}, error);
}

// Resolving happens outside the lock, so concurrent first calls may each build a table; only the
// first one stored is kept and every caller gets success.
std::expected<void, TorchStableError> init(std::string_view library_name) {
  if (g_bound.load(std::memory_order_acquire)) return {};
  std::string path(library_name);
  // The path reaches dlopen as a C string, where an embedded NUL would cut it short, so it stops
  // instead.
  if (path.find('\0') != std::string::npos) panic("library path with NUL");

  // RTLD_NOLOAD returns a handle only for a library that is already resident; it never
  // loads one. The handle is neither kept nor closed: the library stays for the process.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
  if (library == nullptr) {
    return std::unexpected(TorchStableError{TorchStableError::Load{fmt::format(
        "no resident {} found; is `torch` imported in this process?", library_name)}});
  }
  void* fns[kStableSymbolCount];
  // All symbols must resolve; the first missing one is named in the error and nothing is bound.
  for (int i = 0; i < kStableSymbolCount; ++i) {
    fns[i] = dlsym(library, kStableSymbols[i]);
    if (fns[i] == nullptr) {
      return std::unexpected(TorchStableError{TorchStableError::Load{fmt::format(
          "missing stable-ABI symbol {} (torch too old?)", kStableSymbols[i])}});
    }
  }
  StableApi api = table_from(fns);
  // The CPU device code is fetched once here and later passed by `full`.
  api.cpu_device_type = api.device_type_cpu();
  // _Znwm and _ZdlPv are the mangled names of global operator new(size_t) and operator
  // delete(void*); when new is absent, malloc and free serve as the pair instead.
  void* global_new = dlsym(RTLD_DEFAULT, "_Znwm");
  if (global_new != nullptr) {
    api.alloc = reinterpret_cast<void* (*)(size_t)>(global_new);
    void* global_delete = dlsym(RTLD_DEFAULT, "_ZdlPv");
    api.dealloc = global_delete != nullptr ? reinterpret_cast<void (*)(void*)>(global_delete)
                                           : static_cast<void (*)(void*)>(&::operator delete);
  } else {
    api.alloc = &std::malloc;
    api.dealloc = &std::free;
  }

  std::lock_guard lock(g_bind_mutex);
  // Relaxed is enough here because the mutex orders this check against other binders; the release
  // store publishes g_api to lock-free readers.
  if (!g_bound.load(std::memory_order_relaxed)) {
    g_api = api;
    g_bound.store(true, std::memory_order_release);
  }
  return {};
}

bool is_bound() { return g_bound.load(std::memory_order_acquire); }

// Every call into libtorch goes through here, so any use before a successful init stops the
// process.
const StableApi& stable_api() {
  if (!g_bound.load(std::memory_order_acquire)) {
    panic("ossel_torch_stable::init(path_to_libtorch_cpu) must be called first");
  }
  return g_api;
}

}  // namespace ossel::torch_stable
