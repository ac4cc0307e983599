// The libtorch-backed ConcurrentTensor: equality, copy-on-write concatenation, sizes, container
// bytes, the serialization service and poisoning.
#include "ossel/media/libtorch_tensor.h"

#include <gtest/gtest.h>

#include "libtorch_test_support.h"
#include "ossel/base/panic.h"
#include "ossel/serial/libtorch_tensor_bytes.h"
#include "ossel/serial/tensor_bytes.h"
#include "ossel/torch/container.h"

namespace ossel {
namespace {

using namespace ::ossel::torch_stable::testing;
using torch_stable::compat::Kind;

class LibtorchTensorTest : public LibtorchTest {
 protected:
  // The libtorch tensor and its byte serializer are installed only when the base fixture has not
  // skipped the test.
  void SetUp() override {
    LibtorchTest::SetUp();
    if (!IsSkipped()) {
      install_libtorch_tensor();
      serial::install_libtorch_tensor_bytes();
    }
  }
};

// Builds a frames x bins Int64 tensor holding first, first+1, and so on in order, so iota(2, 3, 1)
// differs from iota(2, 3) in every element.
std::shared_ptr<LibtorchTensor> iota(int64_t frames, int64_t bins, int64_t first = 0) {
  std::vector<int64_t> values(static_cast<std::size_t>(frames * bins));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = first + static_cast<int64_t>(i);
  return LibtorchTensor::make(int64_tensor(values, {frames, bins}));
}

TEST_F(LibtorchTensorTest, Equality) {
  const SharedTensor a = iota(2, 3);
  const SharedTensor copy = a;
  EXPECT_TRUE(a->equals(*copy));
  EXPECT_TRUE(a->equals(*iota(2, 3)));
  // The same values 0 to 5 shaped 3x2 are not equal to the 2x3 tensor.
  EXPECT_FALSE(a->equals(*iota(3, 2)));
  EXPECT_FALSE(a->equals(*iota(2, 3, 1)));
  // The same values in another kind are not equal.
  const auto bytes = LibtorchTensor::make(
      typed_tensor(std::vector<uint8_t>{0, 1, 2, 3, 4, 5}, {2, 3}, Kind::kUint8));
  EXPECT_FALSE(a->equals(*bytes));
}

TEST_F(LibtorchTensorTest, ConcatenationLeavesEarlierCopies) {
  SharedTensor a = iota(2, 3);
  const SharedTensor before = a;
  // concatenated returns a new tensor and leaves before on the old 2x3 one; 2 + 4 rows give 6.
  a = a->concatenated(*iota(4, 3, 100), 0);
  EXPECT_EQ(before->size(0), 2u);
  EXPECT_EQ(a->size(0), 6u);
  EXPECT_EQ(a->size(1), 3u);
  EXPECT_TRUE(before->equals(*iota(2, 3)));

  // In-place append (for an unshared tensor) and a tensor appended to itself.
  auto solo = iota(1, 3);
  // Appending solo to itself doubles its rows from 1 to 2.
  solo->append(*solo, 0);
  EXPECT_EQ(solo->sizes(), (std::vector<int64_t>{2, 3}));
}

TEST_F(LibtorchTensorTest, SizesPastTheEnd) {
  const SharedTensor empty = ConcurrentTensor::empty();
  EXPECT_EQ(empty->dim(), 0u);
  // Asking for a size past the last dimension gives 0 instead of stopping; empty has no dimensions
  // at all.
  EXPECT_EQ(empty->size(0), 0u);
  // Once the libtorch tensor is installed, ConcurrentTensor::empty() produces a LibtorchTensor.
  EXPECT_NE(dynamic_cast<LibtorchTensor*>(empty.get()), nullptr);
  const auto t = iota(2, 3);
  EXPECT_EQ(t->size(1), 3u);
  EXPECT_EQ(t->size(2), 0u);
  EXPECT_EQ(t->sizes(), (std::vector<int64_t>{2, 3}));
}

TEST_F(LibtorchTensorTest, ContainerBytesRoundTripThroughTheService) {
  const auto t = iota(3, 4);
  auto bytes = serial::tensor_to_container_bytes(*t);
  ASSERT_TRUE(bytes);
  // The service and the member function produce identical bytes.
  EXPECT_EQ(bytes, t->to_container_bytes());
  auto back = serial::tensor_from_container_bytes(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->equals(*t));

  // A lone byte 9 is an unknown dtype code.
  auto refused = LibtorchTensor::from_container_bytes(std::vector<uint8_t>{9});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "INVALID_ARGUMENT: Unknown dtype: 9");

  // The clone is a second handle to the same storage.
  torch_stable::Tensor clone = t->clone_handle();
  EXPECT_EQ(values_of(clone), values_of(*torch_stable::read_tensor_container(*bytes)));
}

TEST_F(LibtorchTensorTest, AStopUnderTheLockPoisons) {
  const auto a = iota(2, 3);
  const auto b = iota(2, 4);  // cannot be joined along dimension 0
  // The failed append panics while the tensor's lock is held, which poisons it. Afterwards
  // to_container_bytes returns "mutex poisoned" as an error, and sizes panics with the same text.
  EXPECT_THROW(a->append(*b, 0), Panic);
  auto bytes = a->to_container_bytes();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().to_string(), "INTERNAL: mutex poisoned");
  try {
    (void)a->sizes();
    FAIL() << "a poisoned tensor must refuse work";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "mutex poisoned");
  }
}

}  // namespace
}  // namespace ossel
