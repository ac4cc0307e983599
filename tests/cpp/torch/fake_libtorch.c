/* A stand-in for libtorch's stable C interface, for binding tests: every function returns 0.
 * Built twice: complete, and with OSSEL_FAKE_TORCH_PARTIAL lacking two of the functions.
 * The handle, list and dispatcher functions keep count of live objects and record the last
 * dispatcher stack, so that the tests can see what a call made and released. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

static int live_objects = 0;
static int fail_push = 0;
static uint64_t last_stack[4];
static uint64_t last_version = 0;

/* Static, so that calls inside this copy never resolve to the other copy's exported one. */
static void* new_object(void) {
  ++live_objects;
  return malloc(8);
}
void* fake_new_object(void) { return new_object(); }
int fake_live_objects(void) { return live_objects; }
void fake_set_fail_push(int fail) { fail_push = fail; }
uint64_t fake_last_stack(int i) { return last_stack[i]; }
uint64_t fake_last_version(void) { return last_version; }

static void release_object(void* object) {
  --live_objects;
  free(object);
}

#define FAKE(name) \
  int32_t name(void) { return 0; }

FAKE(aoti_torch_empty_strided)
int32_t aoti_torch_delete_tensor_object(void* tensor) {
  release_object(tensor);
  return 0;
}
int32_t aoti_torch_new_tensor_handle(void* tensor, void** out) {
  (void)tensor;
  *out = new_object();
  return 0;
}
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
/* Records the first slots and writes one result, 0x101, into slot 0. */
int32_t torch_call_dispatcher(const char* op, const char* overload, uint64_t* stack,
                              uint64_t version) {
  (void)op;
  (void)overload;
  for (int i = 0; i < 4; ++i) last_stack[i] = 0;
  last_stack[0] = stack[0];
  last_version = version;
  stack[0] = 0x101;
  return 0;
}
FAKE(aoti_torch_aten_pad)
#endif
int32_t torch_new_list_reserve_size(size_t size, void** out) {
  (void)size;
  *out = new_object();
  return 0;
}
int32_t torch_list_push_back(void* list, uint64_t value) {
  (void)list;
  (void)value;
  return fail_push ? 7 : 0;
}
int32_t torch_delete_list(void* list) {
  release_object(list);
  return 0;
}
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
