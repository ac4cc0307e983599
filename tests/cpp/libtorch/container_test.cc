// Tensor container bytes against hand-built byte strings: both forms, the writer's choice of
// form, and every refusal of the reader.
#include "ossel/torch/container.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libtorch_test_support.h"

namespace ossel::torch_stable {
namespace {

using namespace ::ossel::torch_stable::testing;
using compat::Kind;
using Bytes = std::vector<uint8_t>;

// Copies the value's raw in-memory bytes. They are little-endian only on a little-endian host, and
// the expected byte strings below rely on that.
Bytes le_bytes(const void* value, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(value);
  return Bytes(p, p + size);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Turns a write failure into a runtime_error carrying the error text, so callers get the bytes
// directly.
Bytes written(const Tensor& t) {
  auto bytes = write_tensor_container(t);
  if (!bytes) throw std::runtime_error(bytes.error().to_string());
  return std::move(*bytes);
}

using ContainerTest = LibtorchTest;

TEST_F(ContainerTest, Uleb) {
  Bytes out;
  // 0 is a single byte. 300 is 0b100101100: its low seven bits 0x2C plus the continuation bit give
  // 0xAC, and 300 >> 7 gives 2. UINT64_MAX takes nine 0xFF bytes for 63 bits and a tenth byte 0x01
  // for bit 63.
  write_uleb(out, 0);
  write_uleb(out, 300);
  write_uleb(out, UINT64_MAX);
  EXPECT_EQ(out, (Bytes{0x00, 0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                        0x01}));
  ByteCursor cursor{out};
  EXPECT_EQ(read_uleb(cursor).value(), 0u);
  EXPECT_EQ(read_uleb(cursor).value(), 300u);
  EXPECT_EQ(read_uleb(cursor).value(), UINT64_MAX);
  // Reading consumes exactly the three encoded values and leaves nothing behind.
  EXPECT_EQ(cursor.remaining(), 0u);

  // Longer than the shortest form is accepted; of the tenth byte only bit 0 counts.
  const Bytes padded = {0x85, 0x80, 0x00};
  // 0x85 0x80 0x00 decodes to 5 + (0 << 7) + (0 << 14) = 5.
  ByteCursor padded_cursor{padded};
  EXPECT_EQ(read_uleb(padded_cursor).value(), 5u);
  // The nine 0x80 bytes contribute zero, and of the tenth byte 0x7F only bit 0 counts, landing at
  // position 63 to give 2^63.
  const Bytes tenth = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F};
  ByteCursor tenth_cursor{tenth};
  EXPECT_EQ(read_uleb(tenth_cursor).value(), uint64_t{1} << 63);
}

TEST_F(ContainerTest, WriterForms) {
  const float pi = 3.25f;
  const int64_t seven = 7;
  struct Case {
    const char* name;
    std::function<Tensor()> make;
    Bytes bytes;
  };
  // The full form is the dtype code, the rank, each size as a varint, then the raw elements; for
  // example, {3, 1, 1} plus eight bytes is one Int64 of shape [1]. The constant form starts with
  // 0xFE, then the code, rank, sizes, a value tag and one value. Two equal int64s use it, while
  // one int64 and three equal uint8s stay full.
  const Case cases[] = {
      {"scalar float is full", [&] { return float_tensor({pi}, {}); },
       concat({{0, 0}, le_bytes(&pi, 4)})},
      {"equal int64 pair is constant", [&] { return int64_tensor({7, 7}, {2}); },
       concat({{0xFE, 3, 1, 2, 3}, le_bytes(&seven, 8)})},
      {"one int64 element stays full", [&] { return int64_tensor({7}, {1}); },
       concat({{3, 1, 1}, le_bytes(&seven, 8)})},
      {"equal uint8 stays full",
       [&] { return typed_tensor(std::vector<uint8_t>{9, 9, 9}, {3}, Kind::kUint8); },
       {4, 1, 3, 9, 9, 9}},
      {"0.0 and -0.0 differ in bits", [&] { return float_tensor({0.0f, -0.0f}, {2}); },
       {0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"zero-sized dimension writes no data",
       [&] { return typed_tensor(std::vector<int32_t>{}, {3, 0}, Kind::kInt); }, {2, 2, 3, 0}},
      {"int16 constant uses tag 4",
       [&] { return typed_tensor(std::vector<int16_t>{-2, -2, -2, -2}, {2, 2}, Kind::kInt16); },
       {0xFE, 7, 2, 2, 2, 4, 0xFE, 0xFF}},
      {"non-contiguous input is written row-major",
       [&] { return compat::transpose(int64_tensor({1, 2, 3, 4, 5, 6}, {2, 3}), 0, 1); },
       [] {
         // Code 3, rank 2, sizes 3 and 2, then the view's elements in logical row order: 1, 4, 2,
         // 5, 3, 6.
         Bytes b = {3, 2, 3, 2};
         for (int64_t v : {1, 4, 2, 5, 3, 6}) {
           Bytes e = le_bytes(&v, 8);
           b.insert(b.end(), e.begin(), e.end());
         }
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor t = c.make();
    const Bytes bytes = written(t);
    EXPECT_EQ(bytes, c.bytes);
    // Every form reads back to an equal tensor of the same kind.
    Tensor back = read_tensor_container(bytes).value();
    EXPECT_EQ(compat::kind(back), compat::kind(t));
    EXPECT_EQ(compat::size(back), compat::size(t));
    // The read-back tensor is compared with a contiguous copy of the input, so the transposed case
    // is checked in logical order.
    EXPECT_TRUE(compat::equal(back, compat::contiguous(t)));
  }
}

TEST_F(ContainerTest, WriterRefusesKindsWithoutCode) {
  // Half, Int8 and ComplexFloat have no dtype code, so the writer returns an InvalidArgument error
  // that names the kind.
  for (Kind kind : {Kind::kHalf, Kind::kInt8, Kind::kComplexFloat}) {
    Tensor t = Tensor::empty_strided(std::vector<int64_t>{2}, compat::to_stable(kind)).value();
    auto bytes = write_tensor_container(t);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().to_string(),
              std::string("INVALID_ARGUMENT: Unsupported dtype kind: ") +
                  std::string(compat::kind_name(kind)));
  }
}

TEST_F(ContainerTest, ReaderRefusals) {
  const float one = 1.0f;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Worked cases: ten 0xFF bytes exceed the varint length limit, while nine run out of input
  // first. Code 0 with rank 1 and size 1 expects 4 data bytes, so 5 is refused. The varint 0xFF
  // 0xFF 0xFF 0x7F is 268435455 dimensions, with only 2 bytes after it.
  const Case cases[] = {
      {"empty", {}, "Empty byte array"},
      {"marker alone", {0xFE}, "Constant tensor buffer too short"},
      {"marker and code", {0xFE, 0}, "Incomplete varint"},
      {"code 8", {8, 0}, "Unknown dtype: 8"},
      {"constant code 8", {0xFE, 8, 0}, "Unknown dtype: 8"},
      {"tag 5", {0xFE, 0, 0, 5, 0, 0, 0, 0}, "Unknown constant value type: 5"},
      {"no tag", {0xFE, 0, 1, 2}, "Buffer too short for constant value type"},
      {"short f32", {0xFE, 0, 0, 0, 1, 2, 3}, "Buffer too short for f32"},
      {"short f64", {0xFE, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7}, "Buffer too short for f64"},
      {"short i32", {0xFE, 2, 0, 2, 1}, "Buffer too short for i32"},
      {"short i64", {0xFE, 3, 0, 3}, "Buffer too short for i64"},
      {"short i16", {0xFE, 7, 0, 4, 1}, "Buffer too short for i16"},
      {"ten 0xFF", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "Varint is too long"},
      {"nine 0xFF", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "Incomplete varint"},
      {"one byte too many", concat({{0, 1, 1}, le_bytes(&one, 4), {0}}),
       "Buffer length 5 does not match expected 4 for Float with numel 1"},
      {"one byte too few", {3, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       "Buffer length 15 does not match expected 16 for Int64 with numel 2"},
      // Decided refusals: ranks beyond the bytes present, sizes past int64, overflowing products
      // and constants too large to expand.
      {"rank above the bytes left", {4, 0xFF, 0xFF, 0xFF, 0x7F, 1, 1},
       "Dimension count 268435455 exceeds the 2 bytes that follow it"},
      {"size past int64", {4, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       "Dimension 0 has size 9223372036854775808, above the int64 maximum"},
      {"product past int64", {4, 2, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x80, 0x80,
                              0x80, 0x80, 0x80, 0x80, 0x80, 0x40},
       "Element count of shape [36028797018963968, 36028797018963968] overflows int64"},
      {"byte count past int64", {3, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40},
       "Element count of shape [4611686018427387904] overflows int64"},
      // Shapes whose strides overflow, even with a zero-sized dimension and no elements.
      {"zero-sized with huge sizes", {2, 4, 0xFE, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFD, 0x3A, 0x05, 0x00},
       "Element count of shape [766, 9079256848778919935, 5, 0] overflows int64"},
      {"constant above the ceiling", {0xFE, 4, 2, 0x80, 0x40, 0x81, 0x40, 2, 1, 0, 0, 0},
       "Constant tensor of shape [8192, 8193] has 67117056 elements, above the limit of "
       "67108864"},
  };
  // Every refusal must be InvalidArgument with exactly the given message and no added contexts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tensor = read_tensor_container(c.bytes);
    ASSERT_FALSE(tensor);
    EXPECT_EQ(tensor.error().code().canonical, StatusCanonical::kInvalidArgument);
    EXPECT_EQ(tensor.error().message(), c.message);
    EXPECT_TRUE(tensor.error().contexts().empty());
  }
}

TEST_F(ContainerTest, ReaderForms) {
  // A zero-sized dimension reads back as an empty tensor, whatever bytes follow.
  Tensor empty = read_tensor_container(Bytes{0, 2, 0, 5, 1, 2, 3}).value();
  // Float, rank 2, sizes 0 and 5. With no elements, the trailing 1, 2, 3 are not checked against
  // any expected length.
  EXPECT_EQ(compat::size(empty), (std::vector<int64_t>{0, 5}));
  EXPECT_EQ(compat::kind(empty), Kind::kFloat);

  // A uint8 constant given as f32 is converted as to_kind converts.
  const float value = 300.75f;
  // A Uint8 constant of shape [3] with tag 0, which carries an f32. The expected byte is computed
  // through to_kind, because 300.75 is outside the uint8 range.
  Tensor bytes = read_tensor_container(concat({{0xFE, 4, 1, 3, 0}, le_bytes(&value, 4)})).value();
  EXPECT_EQ(compat::kind(bytes), Kind::kUint8);
  const Tensor wide = double_tensor({300.75}, {1});
  const uint8_t converted = static_cast<uint8_t>(values_of(compat::to_kind(wide, Kind::kUint8))[0]);
  EXPECT_EQ(values_of(bytes), std::vector<double>(3, converted));

  // Bytes after a constant's value are ignored; int64 constants are exact past 2^53.
  const int64_t big = (int64_t{1} << 62) + 1;
  // The trailing 9, 9 are ignored. copy_data reads the int64s exactly, whereas values_of's doubles
  // would round 2^62 + 1.
  Tensor exact = read_tensor_container(concat({{0xFE, 3, 1, 2, 3}, le_bytes(&big, 8), {9, 9}}))
                     .value();
  std::vector<int64_t> got(2);
  compat::copy_data(exact, got, 2);
  EXPECT_EQ(got, (std::vector<int64_t>{big, big}));

  // Scalars: full form with no dimensions, and a constant of no dimensions.
  const double d = -2.5;
  // Code 1 is Double, rank 0, followed by the eight bytes of -2.5.
  Tensor scalar = read_tensor_container(concat({{1, 0}, le_bytes(&d, 8)})).value();
  EXPECT_EQ(compat::dim(scalar), 0);
  EXPECT_EQ(values_of(scalar), std::vector<double>{-2.5});
  const int32_t i = -9;
  // Code 5 is Bool, rank 0, and tag 2 carries an i32. The value -9 is nonzero, so it reads back as
  // true.
  Tensor constant_scalar = read_tensor_container(concat({{0xFE, 5, 0, 2}, le_bytes(&i, 4)})).value();
  EXPECT_EQ(compat::kind(constant_scalar), Kind::kBool);
  EXPECT_EQ(values_of(constant_scalar), std::vector<double>{1.0});
}

TEST_F(ContainerTest, NaNConstantsCompareByBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Three NaNs with identical bits are written as one f32 constant. Since NaN compares unequal to
  // itself as a float, choosing this form depends on comparing bits.
  const Bytes bytes = written(float_tensor({nan, nan, nan}, {3}));
  EXPECT_EQ(bytes, concat({{0xFE, 0, 1, 3, 0}, le_bytes(&nan, 4)}));
  const std::vector<double> back = values_of(read_tensor_container(bytes).value());
  ASSERT_EQ(back.size(), 3u);
  // Reading expands the constant back to three elements, and the last one is still NaN.
  EXPECT_TRUE(std::isnan(back[2]));
}

}  // namespace
}  // namespace ossel::torch_stable
