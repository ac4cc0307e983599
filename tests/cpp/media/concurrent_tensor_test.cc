// ConcurrentTensor's locking protocol and the in-memory tensor: concatenation, equality,
// self-append, concurrent use of one pair in both orders, and poisoning.
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "ossel/base/panic.h"
#include "support/in_memory_tensor.h"

namespace ossel {
namespace {

std::shared_ptr<InMemoryTensor> tensor(std::vector<std::uint64_t> shape,
                                       std::vector<double> values) {
  return std::make_shared<InMemoryTensor>(InMemoryTensor::DType::kInt64, std::move(shape),
                                          std::move(values));
}

TEST(ConcurrentTensorTest, SizesAndEmpty) {
  const auto t = InMemoryTensor::iota(3, 4);
  EXPECT_EQ(t->dim(), 2u);
  EXPECT_EQ(t->size(0), 3u);
  EXPECT_EQ(t->size(1), 4u);
  EXPECT_EQ(t->size(2), 0u);  // no such dimension
  const auto empty = ConcurrentTensor::empty();
  EXPECT_EQ(empty->dim(), 0u);
  EXPECT_EQ(empty->size(0), 0u);
  EXPECT_NE(empty, ConcurrentTensor::empty());  // a new tensor each time
  EXPECT_TRUE(empty->equals(*ConcurrentTensor::empty()));
}

TEST(ConcurrentTensorTest, AppendAndConcatenated) {
  const auto a = tensor({2, 2}, {1, 2, 3, 4});
  const auto b = tensor({1, 2}, {5, 6});
  const auto joined = a->concatenated(*b, 0);
  EXPECT_TRUE(joined->equals(*tensor({3, 2}, {1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(a->size(0), 2u);  // inputs unchanged

  const auto columns = a->concatenated(*tensor({2, 1}, {9, 9}), 1);
  EXPECT_TRUE(columns->equals(*tensor({2, 3}, {1, 2, 9, 3, 4, 9})));

  a->append(*b, 0);
  EXPECT_TRUE(a->equals(*joined));
  a->append(*a, 0);  // with itself: one lock, the frames twice
  EXPECT_TRUE(a->equals(*tensor({6, 2}, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6})));
}

TEST(ConcurrentTensorTest, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto with_nan = tensor({1}, {nan});
  EXPECT_TRUE(with_nan->equals(*with_nan));             // same object: no comparison
  EXPECT_FALSE(with_nan->equals(*tensor({1}, {nan})));  // NaN elements differ
  EXPECT_FALSE(tensor({2, 1}, {1, 2})->equals(*tensor({1, 2}, {1, 2})));
  const auto int32 = std::make_shared<InMemoryTensor>(
      InMemoryTensor::DType::kInt32, std::vector<std::uint64_t>{1}, std::vector<double>{1});
  EXPECT_FALSE(tensor({1}, {1})->equals(*int32));
}

TEST(ConcurrentTensorTest, PairsUsedInBothOrdersFromManyThreads) {
  const auto a = InMemoryTensor::iota(1, 2);
  const auto b = InMemoryTensor::iota(1, 2);
  // Appending frameless tensors to each other takes both locks without growing either.
  const auto c = InMemoryTensor::iota(0, 2);
  const auto d = InMemoryTensor::iota(0, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          (void)a->equals(*b);
          (void)a->concatenated(*b, 0);
          c->append(*d, 0);
        } else {
          (void)b->equals(*a);
          (void)b->concatenated(*a, 0);
          d->append(*c, 0);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(a->equals(*b));
  EXPECT_EQ(c->size(0), 0u);
}

TEST(ConcurrentTensorTest, AFailureUnderTheLockPoisonsTheTensor) {
  const auto a = InMemoryTensor::iota(2, 2);
  const auto scalar = ConcurrentTensor::empty();
  EXPECT_THROW(a->append(*scalar, 0), Panic);  // the shapes cannot be joined
  try {
    (void)a->size(0);
    FAIL() << "a poisoned tensor must refuse work";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "mutex poisoned");
  }
  EXPECT_THROW((void)scalar->size(0), Panic);  // both tensors were held
  EXPECT_TRUE(a->equals(*a));                  // same object: answered without locking
  EXPECT_EQ(ConcurrentTensor::empty()->size(0), 0u);
}

}  // namespace
}  // namespace ossel
