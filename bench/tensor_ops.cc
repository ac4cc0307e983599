// Per-call cost of tensor operations through the stable interface, and of the container writer
// and reader against a plain copy of the same bytes. Run by bench/tensor_vs_torch.py, which
// times the same operations through torch's Python API in the same run.
//
//   tensor_ops LIBTORCH_CPU_PATH   prints one JSON object: {"name": nanoseconds per call, ...}
#include <dlfcn.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ossel/torch/compat.h"
#include "ossel/torch/container.h"
#include "ossel/torch/stable_api.h"

namespace {

using namespace ossel::torch_stable;
using compat::Kind;

// Nanoseconds per call: the best of 5 rounds, each running `body` until 50 ms have passed.
double ns_per_call(const std::function<void()>& body) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    long calls = 0;
    std::chrono::duration<double, std::nano> elapsed{};
    do {
      for (int i = 0; i < 16; ++i) body();
      calls += 16;
      elapsed = std::chrono::steady_clock::now() - start;
    } while (elapsed.count() < 50e6);
    best = std::min(best, elapsed.count() / static_cast<double>(calls));
  }
  return best;
}

Tensor filled(std::vector<int64_t> shape, Kind kind) {
  const int64_t numel = *checked_numel(shape);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(numel) * compat::kind_element_size(kind));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  return compat::from_data_size(bytes, shape, kind).value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL) == nullptr || !init(kLibtorchCpuName)) {
    std::fprintf(stderr, "usage: tensor_ops PATH_TO_LIBTORCH_CPU (a loadable libtorch)\n");
    return 2;
  }
  std::vector<std::pair<std::string, double>> results;
  for (int64_t frames : {60, 1200}) {
    const std::string shape = fmt::format("{}x80", frames);
    const Tensor a = filled({frames, 80}, Kind::kUint8);
    const Tensor b = filled({frames, 80}, Kind::kUint8);
    const Tensor* pair[] = {&a, &b};
    results.emplace_back("cat_" + shape, ns_per_call([&] { (void)compat::cat(pair, 0); }));
    results.emplace_back("equal_" + shape, ns_per_call([&] { (void)compat::equal(a, b); }));
    results.emplace_back("to_kind_" + shape,
                         ns_per_call([&] { (void)compat::to_kind(a, Kind::kInt64); }));
    results.emplace_back("size_" + shape, ns_per_call([&] { (void)compat::size(a); }));
  }

  struct Case {
    std::string name;
    std::vector<int64_t> shape;
    Kind kind;
  };
  for (const Case& c : {Case{"1200x80_uint8", {1200, 80}, Kind::kUint8},
                        Case{"1M_float", {1 << 20}, Kind::kFloat}}) {
    const Tensor t = filled(c.shape, c.kind);
    const std::vector<uint8_t> bytes = write_tensor_container(t).value();
    const std::size_t data_size =
        static_cast<std::size_t>(compat::numel(t)) * compat::kind_element_size(c.kind);
    const void* source = compat::data_ptr(t);
    results.emplace_back("memcpy_" + c.name, ns_per_call([&] {
                           // A fresh, uninitialised buffer each time, as the writer and the
                           // reader allocate theirs.
                           std::unique_ptr<uint8_t[]> fresh(new uint8_t[data_size]);
                           std::memcpy(fresh.get(), source, data_size);
                           asm volatile("" : : "r"(fresh.get()) : "memory");
                         }));
    results.emplace_back("write_" + c.name,
                         ns_per_call([&] { (void)write_tensor_container(t).value(); }));
    results.emplace_back("read_" + c.name,
                         ns_per_call([&] { (void)read_tensor_container(bytes).value(); }));
  }

  std::printf("{");
  for (std::size_t i = 0; i < results.size(); ++i) {
    std::printf("%s\"%s\": %.1f", i == 0 ? "" : ", ", results[i].first.c_str(), results[i].second);
  }
  std::printf("}\n");
  return 0;
}
