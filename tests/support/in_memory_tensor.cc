// InMemoryTensor: row-major elements in a vector, concatenation by copying blocks.
#include "support/in_memory_tensor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <numeric>

#include "ossel/base/panic.h"

namespace ossel {
namespace {

// Multiplies the dimensions starting from 1, so an empty shape (a scalar) needs one element and
// any zero dimension needs none.
std::uint64_t element_count(const std::vector<std::uint64_t>& shape) {
  return std::accumulate(shape.begin(), shape.end(), std::uint64_t{1},
                         std::multiplies<std::uint64_t>());
}

// A float32 scalar holding 0.0, handed out by ConcurrentTensor's empty factory once kInstalled has
// run during static initialisation.
std::shared_ptr<ConcurrentTensor> make_in_memory_empty() {
  return std::make_shared<InMemoryTensor>(InMemoryTensor::DType::kFloat32,
                                          std::vector<std::uint64_t>{}, std::vector<double>{0.0});
}

// Default dmel spans in tests without libtorch hold an in-memory scalar.
const bool kInstalled = (ConcurrentTensor::set_empty_factory(&make_in_memory_empty), true);

}  // namespace

InMemoryTensor::InMemoryTensor(DType dtype, std::vector<std::uint64_t> shape,
                               std::vector<double> values)
    : dtype_(dtype), shape_(std::move(shape)), values_(std::move(values)) {
  // A mismatch panics; for example, shape [2, 3] with 5 values fails because it needs 6.
  if (element_count(shape_) != values_.size()) {
    panic(fmt::format("InMemoryTensor: shape [{}] needs {} elements, got {}",
                      fmt::join(shape_, ", "), element_count(shape_), values_.size()));
  }
}

std::shared_ptr<InMemoryTensor> InMemoryTensor::iota(std::uint64_t frames, std::uint64_t bins,
                                                     double first) {
  // Elements are stored as doubles even though the dtype is int64. For example, frames 2, bins 3
  // and first 10 give 10..15, and row 1 holds 13, 14, 15.
  std::vector<double> values(frames * bins);
  std::iota(values.begin(), values.end(), first);
  return std::make_shared<InMemoryTensor>(DType::kInt64, std::vector<std::uint64_t>{frames, bins},
                                          std::move(values));
}

std::vector<double> InMemoryTensor::values() const {
  std::vector<double> copy;
  // The copy is made inside run_locked so it cannot see a half-finished locked_append.
  run_locked([&] { copy = values_; });
  return copy;
}

std::size_t InMemoryTensor::locked_dim() const { return shape_.size(); }

// dim must be below locked_dim(); shape_ is indexed unchecked.
std::uint64_t InMemoryTensor::locked_size(std::size_t dim) const { return shape_[dim]; }

bool InMemoryTensor::locked_equals(const ConcurrentTensor& other) const {
  const auto* that = dynamic_cast<const InMemoryTensor*>(&other);
  // A tensor of another kind never compares equal, even with the same shape and values.
  if (that == nullptr) return false;
  return shape_ == that->shape_ && dtype_ == that->dtype_ && values_ == that->values_;
}

void InMemoryTensor::concatenate_into(const InMemoryTensor& other, std::size_t dim,
                                      std::vector<std::uint64_t>& shape,
                                      std::vector<double>& values) const {
  // A scalar has no dimension to concatenate along, so an empty shape is rejected together with a
  // rank mismatch or an out-of-range dim.
  bool compatible = !shape_.empty() && dim < shape_.size() && shape_.size() == other.shape_.size();
  for (std::size_t d = 0; compatible && d < shape_.size(); ++d) {
    if (d != dim && shape_[d] != other.shape_[d]) compatible = false;
  }
  if (!compatible) {
    panic(fmt::format("InMemoryTensor: cannot concatenate shapes [{}] and [{}] along {}",
                      fmt::join(shape_, ", "), fmt::join(other.shape_, ", "), dim));
  }
  // Row-major: the tensor is `outer` blocks of `shape[dim] * inner` elements each.
  std::uint64_t outer = 1;
  // Example: this [2, 3, 4] and other [2, 5, 4] along dim 1 give outer 2 and inner 4, so blocks of
  // 12 and 20 elements. The result has shape [2, 8, 4] with 64 elements.
  for (std::size_t d = 0; d < dim; ++d) outer *= shape_[d];
  std::uint64_t inner = 1;
  for (std::size_t d = dim + 1; d < shape_.size(); ++d) inner *= shape_[d];
  const std::uint64_t a_block = shape_[dim] * inner;
  const std::uint64_t b_block = other.shape_[dim] * inner;
  shape = shape_;
  shape[dim] += other.shape_[dim];
  values.clear();
  values.reserve(values_.size() + other.values_.size());
  // For each outer index, this tensor's block is copied first and then the other's, which keeps
  // the result row-major.
  for (std::uint64_t o = 0; o < outer; ++o) {
    values.insert(values.end(), values_.begin() + o * a_block, values_.begin() + (o + 1) * a_block);
    values.insert(values.end(), other.values_.begin() + o * b_block,
                  other.values_.begin() + (o + 1) * b_block);
  }
}

void InMemoryTensor::locked_append(const ConcurrentTensor& other, std::size_t dim) {
  const auto* that = dynamic_cast<const InMemoryTensor*>(&other);
  if (that == nullptr) panic("InMemoryTensor: cannot concatenate with another tensor kind");
  std::vector<std::uint64_t> shape;
  std::vector<double> values;
  // The result goes into locals first because concatenate_into reads shape_ and values_ while
  // filling its outputs, and passing the members themselves would clear the source.
  concatenate_into(*that, dim, shape, values);
  shape_ = std::move(shape);
  values_ = std::move(values);
}

std::shared_ptr<ConcurrentTensor> InMemoryTensor::locked_concatenated(const ConcurrentTensor& other,
                                                                      std::size_t dim) const {
  const auto* that = dynamic_cast<const InMemoryTensor*>(&other);
  if (that == nullptr) panic("InMemoryTensor: cannot concatenate with another tensor kind");
  std::vector<std::uint64_t> shape;
  std::vector<double> values;
  concatenate_into(*that, dim, shape, values);
  // The new tensor takes this tensor's dtype_; the other tensor's dtype is not checked.
  return std::make_shared<InMemoryTensor>(dtype_, std::move(shape), std::move(values));
}

}  // namespace ossel
