// The dmel field of audio spans: the tensor travels as its container bytes, through the
// installed tensor container service. A stand-in service over the in-memory tensor uses a
// tiny container: the number of dimensions, each size, then each element, one byte apiece.
#include <gtest/gtest.h>

#include <string>

#include "support/in_memory_tensor.h"
#include "ossel/serial/serial.h"
#include "ossel/serial/tensor_bytes.h"
#include "serial_test_util.h"

namespace ossel::serial {
namespace {

using testing::from_hex;
using testing::hex_of;
using testing::parse_json;
using testing::to_hex;

// Holds the bytes most recently handed to fake_from_bytes. ByteFormsAndErrors clears it before
// each case and compares it afterwards, so an empty value there means the reader refused the field
// before the service was reached.
std::vector<std::uint8_t> g_last_bytes_read;

// Writes the container as one byte for the dimension count, one per size and one per element, each
// cast to uint8. A three-dimensional tensor is refused with kInternal, which lets
// ATensorThatCannotGiveItsBytesFailsTheWholeWrite force a failure through a nested write. The
// dynamic_cast throws std::bad_cast for any tensor that is not an InMemoryTensor.
StatusOr<std::vector<std::uint8_t>> fake_to_bytes(const ConcurrentTensor& tensor) {
  const auto& in_memory = dynamic_cast<const InMemoryTensor&>(tensor);
  if (tensor.dim() == 3)
    return std::unexpected(Status(StatusCanonical::kInternal, "mutex poisoned"));
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(tensor.dim())};
  for (std::size_t d = 0; d < tensor.dim(); ++d)
    out.push_back(static_cast<std::uint8_t>(tensor.size(d)));
  for (double v : in_memory.values()) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Reads the container back into a new float32 InMemoryTensor. The length must equal 1 + dims + the
// product of the sizes exactly, and a longer buffer also gets "Buffer too short". Example: 01 01
// 09 gives dims 1, shape [1], count 1 and length 3, so one value 9. With dims 0 the shape is empty
// and count stays 1, so 00 02 ff (length 3, needs 2) is refused.
StatusOr<SharedTensor> fake_from_bytes(std::span<const std::uint8_t> bytes) {
  g_last_bytes_read.assign(bytes.begin(), bytes.end());
  if (bytes.empty())
    return std::unexpected(Status(StatusCanonical::kInvalidArgument, "Empty byte array"));
  const std::size_t dims = bytes[0];
  // This check comes before the shape is sliced, so the iterator range built next stays inside the
  // buffer.
  if (bytes.size() < 1 + dims) {
    return std::unexpected(Status(StatusCanonical::kInvalidArgument, "Buffer too short"));
  }
  std::vector<std::uint64_t> shape(bytes.begin() + 1,
                                   bytes.begin() + 1 + static_cast<std::ptrdiff_t>(dims));
  std::size_t count = 1;
  // The product of no sizes is 1, so a zero-dimension container holds exactly one element.
  for (auto s : shape) count *= s;
  if (bytes.size() != 1 + dims + count) {
    return std::unexpected(Status(StatusCanonical::kInvalidArgument, "Buffer too short"));
  }
  std::vector<double> values(bytes.begin() + 1 + static_cast<std::ptrdiff_t>(dims), bytes.end());
  return std::make_shared<InMemoryTensor>(InMemoryTensor::DType::kFloat32, std::move(shape),
                                          std::move(values));
}

class DmelField : public ::testing::Test {
 protected:
  // Each fixture test installs this service. TearDown installs an empty one, so the service does
  // not carry over into tests that run afterwards, such as DmelFieldWithoutService.
  void SetUp() override { set_tensor_container_service({&fake_to_bytes, &fake_from_bytes}); }
  void TearDown() override { set_tensor_container_service({}); }

  // Builds a count x bins tensor whose elements run 0, 1, 2, ... and wrap at 200, so every element
  // fits the one-byte container.
  static SharedTensor frames(std::uint64_t count, std::uint64_t bins) {
    std::vector<double> values(count * bins);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 200);
    return std::make_shared<InMemoryTensor>(InMemoryTensor::DType::kFloat32,
                                            std::vector<std::uint64_t>{count, bins}, values);
  }

  const std::string dmel_key_ = "a4 " + hex_of("dmel");
  const std::string token_key_ = "b2 " + hex_of("target_audio_token");
};

TEST_F(DmelField, WritesTheContainerBytesAndReadsANewEqualTensor) {
  const DmelTokenSpan span{frames(2, 3), 7};
  auto bytes = to_pickle_bytes(span);
  ASSERT_TRUE(bytes) << bytes.error().text();
  // frames(2, 3) holds 0..5, so the container is 02 02 03 followed by six elements, nine bytes in
  // all. It is written as bin 8 with length 09, after the two-entry map header and the dmel key.
  EXPECT_EQ(to_hex(*bytes),
            "82 " + dmel_key_ + " c4 09 02 02 03 00 01 02 03 04 05 " + token_key_ + " 07");
  auto back = from_pickle_bytes<DmelTokenSpan>(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == span);
  // The pointers differ because reading builds a new tensor that compares equal but is not the
  // written object.
  EXPECT_NE(back->dmel, span.dmel);

  auto state = to_json_state(span);
  ASSERT_TRUE(state);
  // In JSON state the same container bytes appear as an array of numbers.
  EXPECT_EQ(*state, R"({"dmel":[2,2,3,0,1,2,3,4,5],"target_audio_token":7})");
  auto read = deserialize_from_value<DmelTokenSpan>(parse_json(*state));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(*read == span);
  EXPECT_NE(read->dmel, span.dmel);

  // Large containers take the wider bin headers.
  auto wide = to_pickle_bytes(DmelTokenSpan{frames(100, 3), 0});
  ASSERT_TRUE(wide);
  // frames(100, 3) gives 1 + 2 + 300 = 303 container bytes, which is above bin 8's limit of 255,
  // so bin 16 with length 01 2f is used. It starts at offset 6: the map header, the a4 key header
  // and the four key bytes.
  EXPECT_EQ(to_hex({wide->begin() + 6, wide->begin() + 9}), "c5 01 2f");
}

TEST_F(DmelField, ByteFormsAndErrors) {
  // Each dmel_hex is the value placed under the dmel key. An array of u8 values (93 00 02 cc ff)
  // or a str (a2 01 ff) reaches the service as plain bytes, just like a bin. Strings, nil, maps,
  // out-of-range integers and non-integer elements are refused before the service is called.
  const struct {
    std::string dmel_hex;
    std::string result;  // error text, or "ok" with the bytes handed to the service
    std::string bytes_read;
  } cases[] = {
      {"c4 00", "failed to deserialize tensor: INVALID_ARGUMENT: Empty byte array", ""},
      {"93 00 02 cc ff", "failed to deserialize tensor: INVALID_ARGUMENT: Buffer too short",
       "00 02 ff"},
      {"c4 03 00 02 ff", "failed to deserialize tensor: INVALID_ARGUMENT: Buffer too short",
       "00 02 ff"},
      {"a2 01 ff", "failed to deserialize tensor: INVALID_ARGUMENT: Buffer too short", "01 ff"},
      {"c4 03 01 01 09", "ok", "01 01 09"},
      {"93 01 01 d0 09", "ok", "01 01 09"},
      {"a3 61 62 63", "invalid type: string \"abc\", expected a byte array", ""},
      {"c0", "invalid type: unit value, expected a byte array", ""},
      {"80", "invalid type: map, expected a byte array", ""},
      {"91 cd 01 00", "invalid value: integer `256`, expected u8", ""},
      {"91 ff", "invalid value: integer `-1`, expected u8", ""},
      {"91 a1 78", "wrong msgpack marker FixStr(1)", ""},
  };
  for (const auto& c : cases) {
    g_last_bytes_read.clear();
    // Each value is wrapped in a one-entry map under the dmel key.
    auto span = testing::unpickle_hex<DmelTokenSpan>("81 " + dmel_key_ + " " + c.dmel_hex);
    EXPECT_EQ(span ? "ok" : span.error().text(), c.result) << c.dmel_hex;
    EXPECT_EQ(to_hex(g_last_bytes_read), c.bytes_read) << c.dmel_hex;
  }
  // Only the first dmel entry is read. Its empty bin fails before the second entry could raise a
  // duplicate.
  EXPECT_EQ(testing::unpickle_error<DmelTokenSpan>("82 00 c4 00 00 c4 00"),
            "failed to deserialize tensor: INVALID_ARGUMENT: Empty byte array");
  // Key index 1 names target_audio_token, and its second occurrence is refused.
  EXPECT_EQ(testing::unpickle_error<DmelTokenSpan>("82 01 00 01 00"),
            "duplicate field `target_audio_token`");
  // In array form, the bin 00 05 is a valid zero-dimension container holding one element 5, and 00
  // is the token. Only the third element triggers the length error.
  EXPECT_EQ(testing::unpickle_error<DmelTokenSpan>("93 c4 02 00 05 00 00"),
            "array had incorrect length, expected 2");
}

TEST_F(DmelField, JsonForms) {
  const struct {
    const char* json;
    const char* result;
  } cases[] = {
      {R"({"dmel":[1,1,9]})", "ok"},
      {R"({"dmel":[]})", "failed to deserialize tensor: INVALID_ARGUMENT: Empty byte array"},
      {R"({"dmel":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"dmel":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"dmel":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"dmel":["a"]})", "invalid type: string \"a\", expected u8"},
      {R"({"dmel":"abc"})", "invalid type: string \"abc\", expected a byte array"},
      {R"({"dmel":null})", "invalid type: null, expected a byte array"},
      {R"([[1,1,9],7,8])", "invalid length 3, expected fewer elements in array"},
  };
  // The last case shows that the array form of the span also takes at most two elements.
  for (const auto& c : cases) {
    EXPECT_EQ(testing::read_state_error<DmelTokenSpan>(c.json), c.result) << c.json;
  }
}

TEST_F(DmelField, AbsentDmelIsANewEmptyTensorPerSpan) {
  // A map holding only target_audio_token, with dmel absent.
  const auto bytes = from_hex("81 " + token_key_ + " 07");
  auto a = from_pickle_bytes<DmelTokenSpan>(bytes);
  auto b = from_pickle_bytes<DmelTokenSpan>(bytes);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->target_audio_token, 7u);
  EXPECT_EQ(a->dmel->dim(), 0u);
  EXPECT_TRUE(a->dmel->equals(*ConcurrentTensor::empty()));
  // Each read gets its own empty tensor rather than a shared one.
  EXPECT_NE(a->dmel, b->dmel);
}

TEST_F(DmelField, ATensorThatCannotGiveItsBytesFailsTheWholeWrite) {
  auto cube = std::make_shared<InMemoryTensor>(
      InMemoryTensor::DType::kFloat32, std::vector<std::uint64_t>{1, 1, 1}, std::vector<double>{0});
  // The dmel span sits second inside a TrainingExample, so the service error must travel out of a
  // nested span. The cube's three dimensions trigger the refusal.
  const TrainingExample example{{TokenSpan{Span::padding(1)}, TokenSpan{DmelTokenSpan{cube, 1}}},
                                {1.0f}};
  auto bytes = to_pickle_bytes(example);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(), "failed to serialize tensor: INTERNAL: mutex poisoned");
  auto state = to_json_state(example);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "failed to serialize tensor: INTERNAL: mutex poisoned");
}

TEST(DmelFieldWithoutService, ReportsTheMissingService) {
  // This uses plain TEST rather than the fixture, so no service is installed and even a default
  // span fails on write.
  auto bytes = to_pickle_bytes(DmelTokenSpan{});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(),
            "failed to serialize tensor: FAILED_PRECONDITION: no tensor container service is "
            "installed");
}

}  // namespace
}  // namespace ossel::serial
