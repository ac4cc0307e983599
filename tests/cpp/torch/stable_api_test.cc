// Binding to a resident libtorch, against stand-in libraries that export the C functions.
// The tests run in declaration order: the process is unbound until the complete stand-in binds.
#include "ossel/torch/stable_api.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "ossel/base/panic.h"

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
