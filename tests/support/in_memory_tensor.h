// InMemoryTensor: a ConcurrentTensor that keeps its shape and elements in plain vectors, for
// tests that do not load libtorch. Linking the test support installs it behind
// ConcurrentTensor::empty at start-up (the libtorch tests install LibtorchTensor again).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ossel/media/concurrent_tensor.h"

namespace ossel {

class InMemoryTensor final : public ConcurrentTensor {
 public:
  // Element types; the elements themselves are held as doubles whatever the type.
  enum class DType : std::uint8_t { kFloat32, kUInt8, kInt8, kInt32, kInt64 };

  // `values` must hold the product of `shape` elements (one for a scalar); otherwise the
  // call panics.
  InMemoryTensor(DType dtype, std::vector<std::uint64_t> shape, std::vector<double> values);

  // A `frames` x `bins` int64 tensor whose element (f, b) is `first + f * bins + b`.
  static std::shared_ptr<InMemoryTensor> iota(std::uint64_t frames, std::uint64_t bins,
                                              double first = 0.0);

  // A copy of the elements, taken under the tensor's mutex.
  std::vector<double> values() const;

 private:
  std::size_t locked_dim() const override;
  std::uint64_t locked_size(std::size_t dim) const override;
  bool locked_equals(const ConcurrentTensor& other) const override;
  void locked_append(const ConcurrentTensor& other, std::size_t dim) override;
  std::shared_ptr<ConcurrentTensor> locked_concatenated(const ConcurrentTensor& other,
                                                        std::size_t dim) const override;

  // The concatenation of this and `other` along `dim`; panics when the shapes do not allow it
  // (a dimension other than `dim` differs, or a scalar is involved). The result keeps this
  // tensor's element type.
  void concatenate_into(const InMemoryTensor& other, std::size_t dim,
                        std::vector<std::uint64_t>& shape, std::vector<double>& values) const;

  DType dtype_;
  std::vector<std::uint64_t> shape_;  // L >= mutex_
  std::vector<double> values_;        // L >= mutex_, row-major
};

}  // namespace ossel
