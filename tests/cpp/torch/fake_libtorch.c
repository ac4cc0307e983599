/* A stand-in for libtorch's stable C interface, for binding tests: every function returns 0.
 * Built twice: complete, and with OSSEL_FAKE_TORCH_PARTIAL lacking two of the functions. */
#include <stdint.h>

#define FAKE(name) \
  int32_t name(void) { return 0; }

FAKE(aoti_torch_empty_strided)
FAKE(aoti_torch_delete_tensor_object)
FAKE(aoti_torch_new_tensor_handle)
FAKE(aoti_torch_copy_)
FAKE(aoti_torch_get_data_ptr)
FAKE(aoti_torch_get_dim)
FAKE(aoti_torch_get_numel)
FAKE(aoti_torch_get_sizes)
FAKE(aoti_torch_get_strides)
FAKE(aoti_torch_get_dtype)
FAKE(aoti_torch_get_device_type)
FAKE(aoti_torch_is_contiguous)
FAKE(aoti_torch_scalar_to_tensor_float32)
FAKE(aoti_torch_scalar_to_tensor_float64)
FAKE(aoti_torch_item_float64)
FAKE(aoti_torch_item_int64)
#ifndef OSSEL_FAKE_TORCH_PARTIAL
FAKE(torch_call_dispatcher)
FAKE(aoti_torch_aten_pad)
#endif
FAKE(torch_new_list_reserve_size)
FAKE(torch_list_push_back)
FAKE(torch_delete_list)
FAKE(aoti_torch_aten_subtract_Tensor)
FAKE(aoti_torch_aten_full)
FAKE(aoti_torch_dtype_uint8)
FAKE(aoti_torch_dtype_int8)
FAKE(aoti_torch_dtype_int16)
FAKE(aoti_torch_dtype_int32)
FAKE(aoti_torch_dtype_int64)
FAKE(aoti_torch_dtype_float16)
FAKE(aoti_torch_dtype_float32)
FAKE(aoti_torch_dtype_float64)
FAKE(aoti_torch_dtype_bool)
FAKE(aoti_torch_dtype_bfloat16)
FAKE(aoti_torch_dtype_complex64)
int32_t aoti_torch_device_type_cpu(void) { return 42; }
FAKE(aoti_torch_memory_format_contiguous_format)
FAKE(aoti_torch_memory_format_preserve_format)
