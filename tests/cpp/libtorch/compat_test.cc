// Tensor operations on the real libtorch, checked against what torch's Python API computes for
// the same inputs (torch_expectations.inc) and against hand-built results for the exact ones.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "libtorch_test_support.h"
#include "ossel/base/panic.h"
#include "ossel/torch/compat.h"
#include "ossel/torch/dispatch.h"
#include "ossel/torch/ops.h"

namespace ossel::torch_stable {
namespace {

using namespace ::ossel::torch_stable::testing;
using compat::Kind;
using compat::Options;

// One expected result computed by torch's Python API: the key of the op that must reproduce it,
// the result's shape, and its values flattened to doubles for an element-by-element comparison.
struct Expectation {
  const char* name;
  std::vector<int64_t> shape;
  std::vector<double> values;
};

// Filled from the generated include. Each entry's name must equal exactly one key of the ops map
// in OperationsMatchTorchPythonApi, which checks that the counts agree and looks up every name.
const Expectation kExpectations[] = {
#include "torch_expectations.inc"
};

// Runs `body` and returns the stop message, or "" when it did not stop.
std::string stop_message(const std::function<void()>& body) {
  // Only Panic is caught. Any other exception propagates and fails the test, so a wrong kind of
  // failure cannot pass as "did not stop".
  try {
    body();
  } catch (const Panic& p) {
    return p.what();
  }
  // Because an empty string means the body returned normally, a check that should stop but does
  // not fails its comparison with an empty message.
  return "";
}

using CompatTest = LibtorchTest;

// Each lambda rebuilds its inputs from ramp and float_tensor, runs one compat operation and
// returns the tensor. The loop then compares that tensor's shape and values with the expectation
// of the same name.
TEST_F(CompatTest, OperationsMatchTorchPythonApi) {
  // Float kind with the default device, shared by the window and linspace cases below.
  const Options float_cpu{Kind::kFloat};
  const std::map<std::string, std::function<Tensor()>> ops = {
      {"stft_64_nfft16_hop4",
       [&] {
         // A 64-sample ramp with nfft 16 and hop 4 as the key says. ops::stft returns a result
         // that can fail, which or_stop turns into a tensor, and view_as_real makes the complex
         // spectrum comparable as real doubles.
         Tensor x = float_tensor(ramp(64), {64});
         Tensor window = compat::hann_window(16, true, float_cpu);
         Tensor spec = compat::or_stop(
             ops::stft(x, 16, 4, 16, &window, false, true, true, false));
         return compat::view_as_real(spec);
       }},
      {"hann_window_16_periodic", [&] { return compat::hann_window(16, true, float_cpu); }},
      {"matmul_3x4_4x2",
       [&] {
         // The right operand is ramp(8) with 0.5 added to each element, shaped 4x2. With the 3x4
         // ramp on the left, the product is 3x2.
         std::vector<float> b = ramp(8);
         for (float& v : b) v += 0.5f;
         return compat::matmul(float_tensor(ramp(12), {3, 4}), float_tensor(b, {4, 2}));
       }},
      {"log10_1_to_8_thirds",
       [&] {
         // The inputs are 1/3, 2/3, ..., 8/3, computed in float. The first two are below 1 and
         // give negative logarithms, and 3/3 gives exactly 0.
         std::vector<float> v;
         for (int i = 1; i <= 8; ++i) v.push_back(static_cast<float>(i) / 3.0f);
         return compat::log10(float_tensor(v, {8}));
       }},
      {"sqrt_1_to_8_thirds",
       [&] {
         std::vector<float> v;
         for (int i = 1; i <= 8; ++i) v.push_back(static_cast<float>(i) / 3.0f);
         return compat::sqrt(float_tensor(v, {8}));
       }},
      {"square_ramp8", [&] { return compat::square(float_tensor(ramp(8), {8})); }},
      {"abs_ramp8", [&] { return compat::abs(float_tensor(ramp(8), {8})); }},
      {"clamp_min_ramp8_0.3", [&] { return compat::clamp_min(float_tensor(ramp(8), {8}), 0.3); }},
      {"clamp_max_ramp8_0.3", [&] { return compat::clamp_max(float_tensor(ramp(8), {8}), 0.3); }},
      {"linspace_16_m7_2_double",
       [&] { return compat::linspace(16, -7.0, 2.0, Options{Kind::kDouble}); }},
      {"linspace_5_0_1_float", [&] { return compat::linspace(5, 0.0, 1.0, float_cpu); }},
      {"argmin_ramp_2x3x4_dim2",
       [&] { return compat::argmin(float_tensor(ramp(24), {2, 3, 4}), 2, false); }},
      {"sub_ramp8_minus_abs",
       [&] {
         // x - |x| is 0 wherever x is non-negative and 2x wherever it is negative.
         Tensor x = float_tensor(ramp(8), {8});
         return compat::sub(x, compat::abs(x));
       }},
      {"add_ramp8_plus_square",
       [&] {
         Tensor x = float_tensor(ramp(8), {8});
         Tensor sq = compat::square(x);
         // Both tensors are moved into add, and neither is used after this line.
         return compat::add(std::move(x), std::move(sq));
       }},
      {"to_int64_ramp8_times_3",
       [&] {
         std::vector<float> v = ramp(8);
         for (float& x : v) x *= 3;
         return compat::to_kind(float_tensor(v, {8}), Kind::kInt64);
       }},
  };
  // With equal counts and the lookup below, any op without an expectation, or any expectation
  // without an op, fails the test as long as the expectation names are distinct.
  ASSERT_EQ(ops.size(), std::size(kExpectations));
  for (const Expectation& e : kExpectations) {
    SCOPED_TRACE(e.name);
    auto op = ops.find(e.name);
    ASSERT_NE(op, ops.end());
    Tensor result = op->second();
    // The shape check uses EXPECT so that the values are still compared after a shape mismatch.
    // The size ASSERT stops the test before got or e.values could be indexed out of range.
    EXPECT_EQ(compat::size(result), e.shape);
    const std::vector<double> got = values_of(result);
    ASSERT_EQ(got.size(), e.values.size());
    // The tolerance is relative plus absolute: an expected 1000 allows about 0.001 (1e-6 * 1001),
    // while an expected 0 allows 1e-6.
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Float results may differ from torch's in the last bits (another code path of the same
      // kernel); integer and exact results must not differ at all.
      EXPECT_NEAR(got[i], e.values[i], 1e-6 * (1.0 + std::abs(e.values[i]))) << "element " << i;
    }
  }
}

TEST_F(CompatTest, ResultKindsAndShapes) {
  // argmin over dim 2 without keepdim drops that dimension, so 2x3x4 becomes 2x3, and the indices
  // come back as Int64.
  Tensor argmin = compat::argmin(float_tensor(ramp(24), {2, 3, 4}), 2, false);
  EXPECT_EQ(compat::kind(argmin), Kind::kInt64);
  EXPECT_EQ(compat::size(argmin), (std::vector<int64_t>{2, 3}));

  // zeros with an empty shape gives a 0-dimensional tensor that still holds one element.
  Tensor scalar_zero = compat::zeros({}, Options{Kind::kFloat});
  EXPECT_EQ(compat::dim(scalar_zero), 0);
  EXPECT_EQ(compat::numel(scalar_zero), 1);
  EXPECT_EQ(values_of(scalar_zero), std::vector<double>{0.0});

  // The scalar of a clamp has the tensor's own width: 32 bits for Float, 64 for Double.
  EXPECT_EQ(compat::kind(compat::scalar_like(float_tensor({1}, {1}), 0.1)), Kind::kFloat);
  EXPECT_EQ(compat::kind(compat::scalar_like(double_tensor({1}, {1}), 0.1)), Kind::kDouble);
  Tensor wide = compat::scalar_like(double_tensor({1}, {1}), 0.1);
  // The comparisons are exact. The double scalar holds 0.1 as a double, while the float scalar
  // holds 0.1f widened, which differs from 0.1 in the low bits.
  EXPECT_EQ(values_of(wide), std::vector<double>{0.1});
  Tensor narrow = compat::scalar_like(float_tensor({1}, {1}), 0.1);
  EXPECT_EQ(values_of(narrow), std::vector<double>{static_cast<double>(0.1f)});
  // An Int64 tensor gets an Int64 0-dimensional scalar; 7.0 is integral, so no value is lost.
  Tensor int_scalar = compat::scalar_like(int64_tensor({1}, {1}), 7.0);
  EXPECT_EQ(compat::kind(int_scalar), Kind::kInt64);
  EXPECT_EQ(compat::dim(int_scalar), 0);

  // empty_strided with no sizes also gives a 0-dimensional one-element tensor; value() unwraps its
  // result.
  Tensor empty = Tensor::empty_strided({}, StableDType::kFloat32).value();
  EXPECT_EQ(compat::dim(empty), 0);
  EXPECT_EQ(compat::numel(empty), 1);
}

TEST_F(CompatTest, LinspaceEnds) {
  const std::vector<double> v = values_of(compat::linspace(16, -7.0, 2.0, Options{Kind::kDouble}));
  ASSERT_EQ(v.size(), 16u);
  EXPECT_EQ(v.front(), -7.0);
  EXPECT_EQ(v.back(), 2.0);
  // Sixteen points from -7 to 2 make 15 steps of 9/15 = 0.6. The exact comparisons below pin which
  // end each half is computed from, so the last point is exactly 2.0.
  const double step = 9.0 / 15.0;
  EXPECT_EQ(v[3], -7.0 + step * 3);           // first half from the start
  EXPECT_EQ(v[12], 2.0 - step * (15 - 12));  // second half from the end

  // A single point yields only the start value, and the end 9.0 is not used.
  EXPECT_EQ(values_of(compat::linspace(1, 3.5, 9.0, Options{Kind::kDouble})),
            std::vector<double>{3.5});
  // Zero points give a shape [0] tensor that still carries the requested Float kind.
  Tensor none = compat::linspace(0, 3.5, 9.0, Options{Kind::kFloat});
  EXPECT_EQ(compat::size(none), std::vector<int64_t>{0});
  EXPECT_EQ(compat::kind(none), Kind::kFloat);
}

TEST_F(CompatTest, ExactOperations) {
  const Tensor a = int64_tensor({1, 2, 3, 4, 5, 6}, {2, 3});
  const Tensor b = int64_tensor({7, 8, 9}, {1, 3});
  const Tensor* both[] = {&a, &b};
  // cat along dim 0 stacks the 2x3 and 1x3 tensors into 3x3; their dimension 1 must match.
  Tensor joined = compat::cat(both, 0);
  EXPECT_EQ(compat::size(joined), (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(values_of(joined), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // The pads {1, 2} add one zero before and two after each row of the last dimension. For example,
  // row {1, 2, 3} becomes {0, 1, 2, 3, 0, 0}, giving 12 values in all.
  const int64_t pads[] = {1, 2};
  Tensor padded = compat::or_stop(ops::pad(a, pads));
  EXPECT_EQ(values_of(padded), (std::vector<double>{0, 1, 2, 3, 0, 0, 0, 4, 5, 6, 0, 0}));

  const int64_t shape[] = {2, 2};
  // full fills the 2x2 shape with -3 as Int16; the int64 fill value fits in that kind.
  Tensor filled = compat::full(shape, int64_t{-3}, Options{Kind::kInt16});
  EXPECT_EQ(compat::kind(filled), Kind::kInt16);
  EXPECT_EQ(values_of(filled), (std::vector<double>{-3, -3, -3, -3}));

  // The transposed 3x2 view is not contiguous until contiguous copies it. Read in order, the copy
  // gives the columns of a: 1,4 then 2,5 then 3,6.
  Tensor t = compat::transpose(a, 0, 1);
  EXPECT_EQ(compat::size(t), (std::vector<int64_t>{3, 2}));
  EXPECT_FALSE(t.is_contiguous().value());
  Tensor c = compat::contiguous(t);
  EXPECT_TRUE(c.is_contiguous().value());
  EXPECT_EQ(values_of(c), (std::vector<double>{1, 4, 2, 5, 3, 6}));

  // select(a, 1, 2) takes column 2 of each row, which is 3 and 6.
  EXPECT_EQ(values_of(compat::select(a, 1, 2)), (std::vector<double>{3, 6}));
  // index_select with {2, 0} picks columns 2 and then 0 of each row, so row one gives 3,1 and row
  // two gives 6,4.
  Tensor index = int64_tensor({2, 0}, {2});
  EXPECT_EQ(values_of(compat::index_select(a, 1, index)), (std::vector<double>{3, 1, 6, 4}));
  EXPECT_EQ(compat::size(compat::unsqueeze(a, 0)), (std::vector<int64_t>{1, 2, 3}));
  // squeeze_dim removes b's leading size-1 dimension, and reshape to {6} keeps all six elements.
  EXPECT_EQ(compat::size(compat::squeeze_dim(b, 0)), (std::vector<int64_t>{3}));
  const int64_t flat[] = {6};
  EXPECT_EQ(compat::size(compat::reshape(a, flat)), (std::vector<int64_t>{6}));

  // equal needs the same shape as well as the same values, so the same six values shaped 3x2
  // compare unequal.
  EXPECT_TRUE(compat::equal(a, int64_tensor({1, 2, 3, 4, 5, 6}, {2, 3})));
  EXPECT_FALSE(compat::equal(a, int64_tensor({1, 2, 3, 4, 5, 7}, {2, 3})));
  EXPECT_FALSE(compat::equal(a, int64_tensor({1, 2, 3, 4, 5, 6}, {3, 2})));

  // Conversions round-trip exactly within range.
  Tensor bytes = compat::to_kind(a, Kind::kUint8);
  EXPECT_EQ(compat::kind(bytes), Kind::kUint8);
  // The values 1 to 6 fit in uint8, so converting back to Int64 gives a tensor equal to a.
  EXPECT_TRUE(compat::equal(compat::to_kind(bytes, Kind::kInt64), a));
  // Moving a tensor to the CPU device keeps its kind.
  EXPECT_EQ(compat::kind(compat::to_device(a, compat::Device::cpu())), Kind::kInt64);
}

TEST_F(CompatTest, EveryDtypeIsRecognised) {
  // Every StableDType from 0 up to kStableDTypeCount must be creatable and must report itself back
  // through dtype().
  for (int i = 0; i < kStableDTypeCount; ++i) {
    const auto dtype = static_cast<StableDType>(i);
    SCOPED_TRACE(dtype_name(dtype));
    Tensor t = Tensor::empty_strided(std::vector<int64_t>{2}, dtype).value();
    EXPECT_EQ(t.dtype().value(), dtype);
  }
  // kind_name and dtype_name spell the same type differently: Kind::kInt is "Int", while its
  // stable dtype prints as "Int32".
  EXPECT_EQ(compat::kind_name(Kind::kInt), "Int");
  EXPECT_EQ(dtype_name(compat::to_stable(Kind::kInt)), "Int32");
}

TEST_F(CompatTest, FromDataSizeAndFromSliceCheckTheShape) {
  // Twenty-four bytes is exactly 2*3 float32 elements of 4 bytes each.
  const std::vector<uint8_t> bytes(24, 0);
  const int64_t shape[] = {2, 3};
  EXPECT_TRUE(from_data_size(bytes, shape, StableDType::kFloat32));
  // With only 20 bytes, the call fails with a Shape error whose text gives both the actual and the
  // expected byte counts.
  auto short_bytes = from_data_size(std::span(bytes).first(20), shape, StableDType::kFloat32);
  ASSERT_FALSE(short_bytes);
  EXPECT_EQ(short_bytes.error().debug_string(),
            "Shape(\"from_data_size: 20 bytes for shape [2, 3] dtype Float32 (expected 24)\")");

  // Negative sizes and byte counts past int64 are refused before anything is made.
  const int64_t negative[] = {-2, -3};
  // 2^40 * 2^40 is 2^80 elements, far past int64. Both this shape and the negative one must be
  // refused with a Shape error rather than any other kind.
  const int64_t huge[] = {int64_t{1} << 40, int64_t{1} << 40};
  for (std::span<const int64_t> bad : {std::span<const int64_t>(negative),
                                       std::span<const int64_t>(huge)}) {
    auto refused = from_data_size(bytes, bad, StableDType::kFloat32);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<TorchStableError::Shape>(refused.error().error));
  }

  // from_slice compares element counts: 6 for shape [2, 3] against 5 floats.
  const std::vector<float> five(5, 1.0f);
  auto mismatch = compat::from_slice(std::span<const float>(five), shape);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "shape [2, 3] (numel 6) != data len 5");
  // One float with an empty shape makes a 0-dimensional scalar.
  auto scalar = compat::from_slice(std::span<const float>(five).first(1), {});
  ASSERT_TRUE(scalar);
  EXPECT_EQ(compat::dim(*scalar), 0);
}

TEST_F(CompatTest, CopyDataChecksInOrder) {
  const Tensor ints = typed_tensor(std::vector<int32_t>{1, 2, 3, 4, 5, 6}, {2, 3}, Kind::kInt);
  std::vector<int32_t> dst32(6);
  // The dtype matches, the tensor is contiguous and numel is 6, so all six values are copied.
  compat::copy_data(ints, dst32, 6);
  EXPECT_EQ(dst32, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));

  std::vector<int64_t> dst64(6);
  const Tensor transposed = compat::transpose(ints, 0, 1);
  struct Case {
    std::function<void()> body;
    const char* stop;
  };
  // Each later case passes the earlier checks. The dtype case has room for six elements, the
  // contiguity case uses a matching int32 destination, and the count case has an 8-element
  // destination, so only numel is wrong.
  const Case cases[] = {
      // The size check comes first, even when the dtype is also wrong.
      {[&] { compat::copy_data(ints, std::span<int64_t>(dst64).first(2), 6); },
       "copy_data dst too small"},
      {[&] { compat::copy_data(ints, dst64, 6); },
       "copy_data dtype mismatch (left: Int32, right: Int64)"},
      {[&] { compat::copy_data(transposed, dst32, 6); }, "copy_data needs a contiguous tensor"},
      {[&] {
         std::vector<int32_t> big(8);
         compat::copy_data(ints, big, 8);
       },
       "copy_data numel exceeds the tensor's element count"},
  };
  // If a case does not stop, stop_message returns "", and the comparison with the expected text
  // fails.
  for (const Case& c : cases) EXPECT_EQ(stop_message(c.body), c.stop);
}

TEST_F(CompatTest, FCopyDataU8ReturnsTexts) {
  const Tensor six = float_tensor({1, 2, 3, 4, 5, 6}, {6});
  // Six floats need 24 bytes and 20 are too few. The failure comes back as text instead of a stop.
  std::vector<uint8_t> dst(20);
  EXPECT_EQ(compat::f_copy_data_u8(six, dst, 6),
            std::optional<std::string>("f_copy_data_u8: dst 20 bytes < needed 24"));
  dst.resize(32);
  // With 32 bytes there is enough room, and success is reported as nullopt.
  EXPECT_EQ(compat::f_copy_data_u8(six, dst, 6), std::nullopt);
  float first = 0;
  // Reading the first four bytes as a float confirms that the elements are copied raw, starting
  // with 1.0.
  std::memcpy(&first, dst.data(), 4);
  EXPECT_EQ(first, 1.0f);
  // Asking for 8 elements of a 6-element tensor is refused, even though 32 bytes would hold them.
  EXPECT_EQ(compat::f_copy_data_u8(six, dst, 8),
            std::optional<std::string>("f_copy_data_u8: numel 8 > tensor numel 6"));
  // The transposed view is not contiguous, so the copy is refused.
  const Tensor t = compat::transpose(float_tensor({1, 2, 3, 4, 5, 6}, {2, 3}), 0, 1);
  EXPECT_EQ(compat::f_copy_data_u8(t, dst, 6),
            std::optional<std::string>("f_copy_data_u8 needs a contiguous tensor"));
}

TEST_F(CompatTest, OptionChecksAndFailedOperationsStop) {
  // hann_window accepts only Float. The message puts the given kind on the left and the required
  // kind on the right.
  EXPECT_EQ(stop_message([] { compat::hann_window(8, true, Options{Kind::kDouble}); }),
            "only float32 hann windows are supported (left: Double, right: Float)");
  // The kind is checked before the device.
  EXPECT_EQ(stop_message([] {
              compat::hann_window(8, true, Options{Kind::kDouble, compat::Device::other(1)});
            }),
            "only float32 hann windows are supported (left: Double, right: Float)");
  // zeros also checks the device, and Other(1) is refused in favour of Cpu.
  EXPECT_EQ(stop_message([] {
              compat::zeros({}, Options{Kind::kFloat, compat::Device::other(1)});
            }),
            "only CPU tensors are supported (left: Other(1), right: Cpu)");
  const Tensor a = float_tensor({1, 2, 3}, {3});
  EXPECT_EQ(stop_message([&] { compat::to_device(a, compat::Device::other(0)); }),
            "only CPU tensors are supported (left: Other(0), right: Cpu)");

  // A libtorch failure: shapes that cannot be concatenated. The caller's tensors survive.
  const Tensor b = float_tensor({1, 2, 3, 4}, {2, 2});
  const Tensor* pair[] = {&a, &b};
  // Joining a [3] tensor with a [2, 2] tensor fails inside libtorch. Only the message prefix is
  // fixed, because the failure code follows it.
  const std::string message = stop_message([&] { compat::cat(pair, 0); });
  EXPECT_TRUE(message.starts_with(
      "ossel_torch_stable::compat op failed (see stderr for the libtorch exception): Call { "
      "func: \"torch_call_dispatcher\", code: "))
      << message;
  // After the failed call, a is still readable and its values are unchanged.
  EXPECT_EQ(values_of(a), (std::vector<double>{1, 2, 3}));

  // The ops:: form returns the same failure as a Call error naming the dispatcher function instead
  // of stopping.
  auto bad = ops::cat(pair, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::get<TorchStableError::Call>(bad.error().error).func, "torch_call_dispatcher");
}

TEST_F(CompatTest, DispatcherStops) {
  // The op name and the overload are each checked for embedded NUL bytes, and each stops with its
  // own message. The explicit string_view lengths keep the NUL inside the view.
  const Tensor a = float_tensor({1}, {1});
  EXPECT_EQ(stop_message([&] {
              (void)call_dispatcher_tensor(std::string_view("aten::abs\0x", 11), "",
                                           {stack_arg::Tensor{&a}});
            }),
            "op name with NUL");
  EXPECT_EQ(stop_message([&] {
              (void)call_dispatcher_tensor("aten::abs", std::string_view("\0", 1),
                                           {stack_arg::Tensor{&a}});
            }),
            "overload with NUL");
  // The bool result of aten::equal asked for as a tensor.
  const ReturnKind as_tensor[] = {ReturnKind::kBool};
  // aten::equal receives two handles to the same tensor, so its result is true.
  const StackArg args[] = {stack_arg::Tensor{&a}, stack_arg::Tensor{&a}};
  // call_dispatcher takes the wanted return kinds explicitly. The single kBool entry yields one
  // result, whose is_true is checked.
  auto results = call_dispatcher("aten::equal", "", args, as_tensor);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].is_true);
}

}  // namespace
}  // namespace ossel::torch_stable
