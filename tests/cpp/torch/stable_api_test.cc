// Binding to a resident libtorch, against stand-in libraries that export the C functions.
// The tests run in declaration order: the process is unbound until the complete stand-in binds.
#include "ossel/torch/stable_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ossel/base/panic.h"
#include "ossel/torch/dispatch.h"

namespace ossel::torch_stable {
namespace {

TEST(StableApiTest, UnboundUseStops) {
  ASSERT_FALSE(is_bound());
  try {
    stable_api();
    FAIL() << "expected a panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "ossel_torch_stable::init(path_to_libtorch_cpu) must be called first");
  }
}

TEST(StableApiTest, LibraryNotResident) {
  auto bound = init(kLibtorchCpuName);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().to_string(),
            "load error: no resident libtorch_cpu.so found; is `torch` imported in this "
            "process?");
  EXPECT_FALSE(is_bound());
}

TEST(StableApiTest, FirstMissingSymbolInTableOrder) {
  ASSERT_NE(dlopen(FAKE_TORCH_PARTIAL, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  auto bound = init(FAKE_TORCH_PARTIAL);
  ASSERT_FALSE(bound);
  // Both torch_call_dispatcher and aoti_torch_aten_pad are absent; the earlier one is named.
  EXPECT_EQ(bound.error().to_string(),
            "load error: missing stable-ABI symbol torch_call_dispatcher (torch too old?)");
  EXPECT_EQ(bound.error().debug_string(),
            "Load(\"missing stable-ABI symbol torch_call_dispatcher (torch too old?)\")");
  EXPECT_FALSE(is_bound());
}

TEST(StableApiTest, BindsOnceAndStaysBound) {
  ASSERT_NE(dlopen(FAKE_TORCH_FULL, RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  ASSERT_TRUE(init(FAKE_TORCH_FULL));
  EXPECT_TRUE(is_bound());
  EXPECT_EQ(stable_api().cpu_device_type, 42);
  EXPECT_NE(stable_api().alloc, nullptr);
  // Once bound, the name is not looked at again.
  EXPECT_TRUE(init("no-such-library.so"));
}

TEST(TorchStableErrorTest, TextAndDebugForms) {
  struct Case {
    TorchStableError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {{TorchStableError::Call{"torch_call_dispatcher", 1}},
       "torch_call_dispatcher failed with AOTITorchError 1 (see stderr)",
       "Call { func: \"torch_call_dispatcher\", code: 1 }"},
      {{TorchStableError::UnknownDtype{99}}, "unknown runtime dtype constant 99",
       "UnknownDtype(99)"},
      {{TorchStableError::Shape{"bad shape"}}, "bad shape", "Shape(\"bad shape\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(StableDTypeTest, NamesAndSizes) {
  EXPECT_EQ(dtype_name(StableDType::kInt32), "Int32");
  EXPECT_EQ(dtype_name(StableDType::kComplex64), "Complex64");
  EXPECT_EQ(dtype_element_size(StableDType::kBFloat16), 2u);
  EXPECT_EQ(dtype_element_size(StableDType::kComplex64), 8u);
}

}  // namespace
}  // namespace ossel::torch_stable

// The dispatcher against the stand-in, which is bound from here on. The stand-in's
// torch_call_dispatcher records slot 0 and writes 0x101 there.
namespace ossel::torch_stable {
namespace {

using FakeCount = int (*)();
using FakeFail = void (*)(int);
using FakeSlot = uint64_t (*)(int);
using FakeVersion = uint64_t (*)();
using FakeNew = void* (*)();

template <class Fn>
Fn fake(const char* name) {
  void* library = dlopen(FAKE_TORCH_FULL, RTLD_NOW | RTLD_NOLOAD);
  return reinterpret_cast<Fn>(dlsym(library, name));
}

TEST(DispatchTest, SlotsAndResults) {
  ASSERT_TRUE(is_bound());
  const StackArg two[] = {stack_arg::Int{5}, stack_arg::Int{6}};
  const ReturnKind one[] = {ReturnKind::kBool};
  auto results = call_dispatcher("aten::x", "", two, one);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].raw, 0x101u);
  EXPECT_TRUE((*results)[0].is_true);
  EXPECT_EQ(fake<FakeSlot>("fake_last_stack")(0), 5u);
  EXPECT_EQ(fake<FakeVersion>("fake_last_version")(), (uint64_t{2} << 56) | (uint64_t{11} << 48));

  // No arguments and one return kind: one slot, set to 0.
  auto none = call_dispatcher("aten::x", "", std::span<const StackArg>(), one);
  ASSERT_TRUE(none);
  EXPECT_EQ(fake<FakeSlot>("fake_last_stack")(0), 0u);
  EXPECT_EQ(none->size(), 1u);
}

TEST(DispatchTest, FailedConversionReleasesEarlierArguments) {
  auto live = fake<FakeCount>("fake_live_objects");
  auto fail_push = fake<FakeFail>("fake_set_fail_push");
  const Tensor a(fake<FakeNew>("fake_new_object")());
  const Tensor b(fake<FakeNew>("fake_new_object")());
  const int before = live();
  const Tensor* pair[] = {&a, &b};
  const int64_t ints[] = {1, 2};
  // Tensor handle, tensor list, box holding a handle, plain box, then a list whose push fails.
  const StackArg args[] = {stack_arg::Tensor{&a},
                           stack_arg::TensorList{pair},
                           stack_arg::OptionalTensor{&b},
                           stack_arg::OptionalInt{4},
                           stack_arg::IntList{ints}};
  // Every push fails, so the tensor list is left out here and checked on its own below.
  fail_push(1);
  const StackArg all_but_list[] = {args[0], args[2], args[3], args[4]};
  auto refused = call_dispatcher("aten::x", "", all_but_list, std::span<const ReturnKind>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "torch_list_push_back failed with AOTITorchError 7 (see stderr)");
  EXPECT_EQ(live(), before);

  auto list = new_tensor_list(pair);
  ASSERT_FALSE(list);
  EXPECT_EQ(live(), before);  // the list and the handle made for `a` are gone
  fail_push(0);
}

}  // namespace
}  // namespace ossel::torch_stable
