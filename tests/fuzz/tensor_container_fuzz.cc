// Fuzz target for the tensor container reader, on the real libtorch of the Python environment:
// arbitrary bytes must read or fail with a Status, never stop or crash, and a tensor that reads
// must write to bytes that read back to the same bytes again.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "ossel/base/panic.h"
#include "ossel/torch/compat.h"
#include "ossel/torch/container.h"
#include "ossel/torch/stable_api.h"

namespace {

using namespace ossel::torch_stable;

// Inputs are bounded so that a timeout means a reader bug, not a large input.
constexpr std::size_t kMaxInputBytes = 64 * 1024;
// Round trips are skipped above this many elements (a constant form may expand to 2^26).
constexpr int64_t kMaxRoundTripElements = int64_t{1} << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tensor_container_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (dlopen(OSSEL_LIBTORCH_CPU, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", OSSEL_LIBTORCH_CPU, dlerror());
    std::abort();
  }
  if (!init(kLibtorchCpuName)) fail("binding libtorch failed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > kMaxInputBytes) return 0;
  try {
    auto tensor = read_tensor_container(std::span(data, size));
    if (!tensor) return 0;
    if (compat::numel(*tensor) > kMaxRoundTripElements) return 0;
    auto bytes = write_tensor_container(*tensor);
    if (!bytes) fail("a tensor that was read cannot be written");
    auto again = read_tensor_container(*bytes);
    if (!again) fail("written bytes do not read");
    auto bytes_again = write_tensor_container(*again);
    if (!bytes_again || *bytes_again != *bytes) fail("round trip changed the bytes");
  } catch (const ossel::Panic& p) {
    std::fprintf(stderr, "stop: %s\n", p.what());
    fail("the reader stopped instead of returning an error");
  }
  return 0;
}
