// Binding the real libtorch of the Python environment's torch for the tensor tests, and small
// helpers to build tensors from values and read them back.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ossel/torch/compat.h"
#include "ossel/torch/stable_api.h"

namespace ossel::torch_stable::testing {

// Loads libtorch_cpu.so from the torch found at configure time, then binds the table from the
// resident copy, once per process. Empty when torch was not importable at configure time.
inline std::string bind_libtorch() {
  static const std::string failure = []() -> std::string {
    const std::string path = OSSEL_LIBTORCH_CPU;
    if (path.empty()) return "torch was not importable when the build was configured";
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      return std::string("dlopen failed: ") + dlerror();
    }
    auto bound = init(kLibtorchCpuName);
    return bound ? std::string() : bound.error().to_string();
  }();
  return failure;
}

class LibtorchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = bind_libtorch();
    if (std::string(OSSEL_LIBTORCH_CPU).empty()) GTEST_SKIP() << failure;
    ASSERT_EQ(failure, "");
  }
};

inline Tensor float_tensor(std::vector<float> values, std::vector<int64_t> shape) {
  return compat::or_stop(compat::from_slice(std::span<const float>(values), shape));
}

inline Tensor double_tensor(std::vector<double> values, std::vector<int64_t> shape) {
  return compat::or_stop(compat::from_slice(std::span<const double>(values), shape));
}

template <class T>
Tensor typed_tensor(const std::vector<T>& values, std::vector<int64_t> shape, compat::Kind kind) {
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()),
                                        values.size() * sizeof(T));
  auto tensor = compat::from_data_size(bytes, shape, kind);
  if (!tensor) throw std::runtime_error(tensor.error());
  return std::move(*tensor);
}

inline Tensor int64_tensor(const std::vector<int64_t>& values, std::vector<int64_t> shape) {
  return typed_tensor(values, std::move(shape), compat::Kind::kInt64);
}

// The elements in row-major order, converted to double.
inline std::vector<double> values_of(const Tensor& t) {
  Tensor wide = compat::contiguous(compat::to_kind(t, compat::Kind::kDouble));
  const auto count = static_cast<std::size_t>(compat::numel(wide));
  std::vector<double> out(count);
  if (count > 0) {
    std::memcpy(out.data(), compat::data_ptr(wide), count * sizeof(double));
  }
  return out;
}

// The ramp of the expectation generator: ((7 i) mod 13 - 6) / 4.
inline std::vector<float> ramp(int n) {
  std::vector<float> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<float>((7 * i) % 13 - 6) / 4.0f);
  return out;
}

}  // namespace ossel::torch_stable::testing
