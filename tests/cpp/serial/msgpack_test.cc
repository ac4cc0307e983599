// The generic MessagePack rules: smallest forms on write, and the lenient reading of
// structures, identifiers, enumerations, unions, numbers and skipped values with every error
// text in the order a typed reader meets them.
#include "ossel/serial/msgpack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ossel/serial/serial.h"
#include "serial_test_util.h"

namespace ossel::serial {
namespace {

using testing::from_hex;
using testing::hex_of;
using testing::pickle_hex;
using testing::to_hex;
using testing::unpickle_error;
using testing::unpickle_hex;

// Runs one write on a new encoder and returns the emitted bytes as hex, so each float case fits on
// one line.
std::string encoded(void (*write)(msgpack::Encoder&)) {
  msgpack::Encoder encoder;
  write(encoder);
  return to_hex(encoder.bytes());
}

TEST(MsgpackEncoder, UnsignedIntegersTakeTheirSmallestForm) {
  const struct {
    std::uint64_t value;
    // Each value takes its narrowest unsigned form: the single-byte positive form up to 127, then
    // uint 8 (cc), uint 16 (cd), uint 32 (ce) and uint 64 (cf). The cases sit on each side of
    // every switch point, and the payload is big-endian after the marker.
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295, "ce ff ff ff ff"},
      {4294967296, "cf 00 00 00 01 00 00 00 00"},
      {18446744073709551615u, "cf ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    msgpack::Encoder encoder;
    encoder.write_uint(c.value);
    EXPECT_EQ(to_hex(encoder.bytes()), c.hex) << c.value;
  }
}

TEST(MsgpackEncoder, FloatsKeepTheirWidth) {
  // An f64 stays float 64 (cb) even for 1.0 and 1.5, which float 32 could hold exactly. write_f32
  // uses float 32 (ca).
  EXPECT_EQ(encoded([](msgpack::Encoder& e) { e.write_f64(1.5); }), "cb 3f f8 00 00 00 00 00 00");
  EXPECT_EQ(encoded([](msgpack::Encoder& e) { e.write_f32(0.5f); }), "ca 3f 00 00 00");
  EXPECT_EQ(encoded([](msgpack::Encoder& e) { e.write_f64(1.0); }), "cb 3f f0 00 00 00 00 00 00");
}

TEST(MsgpackEncoder, LengthHeadersSwitchAtTheirLimits) {
  const struct {
    std::size_t length;
    const char* str_header;
    const char* bin_header;
    const char* array_header;
    // str has a single-byte-header form up to 31 bytes and then str 8, 16 and 32. bin has no such
    // form, so bin 8 starts at length 0. array and map have a single-byte form up to 15 and then
    // jump straight to their 16-bit forms, since there is no 8-bit form.
    const char* map_header;
  } cases[] = {
      {0, "a0", "c4 00", "90", "80"},
      {15, "af", "c4 0f", "9f", "8f"},
      {16, "b0", "c4 10", "dc 00 10", "de 00 10"},
      {31, "bf", "c4 1f", "dc 00 1f", "de 00 1f"},
      {32, "d9 20", "c4 20", "dc 00 20", "de 00 20"},
      {255, "d9 ff", "c4 ff", "dc 00 ff", "de 00 ff"},
      {256, "da 01 00", "c5 01 00", "dc 01 00", "de 01 00"},
      {65535, "da ff ff", "c5 ff ff", "dc ff ff", "de ff ff"},
      {65536, "db 00 01 00 00", "c6 00 01 00 00", "dd 00 01 00 00", "df 00 01 00 00"},
  };
  for (const auto& c : cases) {
    const std::string text(c.length, 'x');
    const std::vector<std::uint8_t> bytes(c.length, 0x78);
    msgpack::Encoder str, bin, array, map;
    str.write_str(text);
    bin.write_bin(bytes);
    array.write_array_header(c.length);
    map.write_map_header(c.length);
    // This cuts the body off the end so only the header is compared. The array and map writers
    // emit only headers, so their body length is 0.
    auto header = [&](const msgpack::Encoder& e, std::size_t body) {
      return to_hex(std::vector<std::uint8_t>(e.bytes().begin(), e.bytes().end() - body));
    };
    EXPECT_EQ(header(str, c.length), c.str_header) << c.length;
    EXPECT_EQ(header(bin, c.length), c.bin_header) << c.length;
    EXPECT_EQ(header(array, 0), c.array_header) << c.length;
    EXPECT_EQ(header(map, 0), c.map_header) << c.length;
  }
}

TEST(MsgpackEncoder, ListOfExactly65535ElementsIsArray16AndOneMoreIsArray32) {
  // 65535 zero tokens is the largest count that still fits array 16.
  EncodedTextTokenSpan span{SharedTokenList(std::vector<Rank>(65535, 0))};
  auto bytes = to_pickle_bytes(span);
  ASSERT_TRUE(bytes);
  // 81, a6 "tokens", then the array header.
  EXPECT_EQ(to_hex({bytes->begin() + 8, bytes->begin() + 11}), "dc ff ff");
  // One more token needs array 32, whose header is five bytes, so the compared range grows to
  // offset 13. The offset 8 is the map header (1) plus the key header (1) plus six key bytes.
  span.tokens.make_mut().push_back(7);
  bytes = to_pickle_bytes(span);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex({bytes->begin() + 8, bytes->begin() + 13}), "dd 00 01 00 00");
  // The array 32 form reads back in full, with the pushed token last.
  auto back = from_pickle_bytes<EncodedTextTokenSpan>(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tokens.size(), 65536u);
  EXPECT_EQ(back->tokens[65535], 7u);
}

TEST(MsgpackEncoder, CountsBeyondThirtyTwoBitsFailInsteadOfTruncating) {
  msgpack::Encoder encoder;
  // write_array_header accepts the oversized count without failing. The error appears from finish,
  // which returns either the bytes or this error.
  encoder.write_array_header(std::size_t{1} << 32);
  auto bytes = std::move(encoder).finish();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(), "length 4294967296 exceeds the MessagePack limit of 4294967295");
}

// Echoed input in error texts is cut at kMaxEchoedBytes with "..." appended, both in type errors
// and in unknown-variant errors. The 3000-byte string is longer than that cut.
TEST(MsgpackDecoder, EchoedInputIsBounded) {
  const std::string long_name(3000, 'x');
  msgpack::Encoder encoder;
  encoder.write_str(long_name);
  auto text = from_pickle_bytes<Text>(encoder.bytes());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "invalid type: string \"" + std::string(kMaxEchoedBytes, 'x') +
                                     "...\", expected struct Text");
  auto kind = from_pickle_bytes<AuthorKind>(encoder.bytes());
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().text(), "unknown variant `" + std::string(kMaxEchoedBytes, 'x') +
                                     "...`, expected one of `User`, `Model`, `Tool`, `System`");
}

// Reading a `Text` (one field `text`) exercises the structure rules, field identifiers,
// the text reader and skipping.
TEST(MsgpackDecoder, TextStructureForms) {
  const struct {
    const char* hex;
    // Each hex string is a whole Text value. An empty map, an empty array and an empty bin all
    // give an empty text, because the absent field takes its default.
    const char* text_or_error;
  } cases[] = {
      {"81 a4 74 65 78 74 a2 68 69", "hi"},
      {"81 a4 74 65 78 74 a2 68 69 ff c1 00", "hi"},  // trailing bytes are ignored
      {"80", ""},
      {"90", ""},
      {"c4 00", ""},
      {"91 a2 68 69", "hi"},
      {"dc 00 01 a2 68 69", "hi"},
      {"de 00 01 a4 74 65 78 74 a2 68 69", "hi"},
      {"81 00 a2 68 69", "hi"},                 // key as field index 0
      {"81 cc 00 a2 68 69", "hi"},              // index 0 as uint 8
      {"81 01 a2 68 69", ""},                   // index 1 names no field: skipped
      {"81 c4 04 74 65 78 74 a2 68 69", "hi"},  // key as bin
      {"81 a4 54 65 78 74 a2 68 69", ""},       // names are case-sensitive
      {"81 a2 ff fe a0", ""},                   // a key that is not UTF-8 is just unmatched
      {"81 a4 74 65 78 74 c4 02 68 69", "hi"},  // value as bin holding UTF-8
      {"81 a4 74 65 78 74 d9 02 68 69", "hi"},  // str 8
      // Unmatched keys with values of every kind are skipped.
      {"83 a1 78 82 a1 61 93 01 c4 01 00 d6 01 00 00 00 00 a1 62 ca 00 00 00 00 "
       "c4 01 79 c7 02 05 aa bb a4 74 65 78 74 a2 68 69",
       "hi"},
      {"82 a1 78 d3 ff ff ff ff ff ff ff ff a4 74 65 78 74 a0", ""},
  };
  for (const auto& c : cases) {
    // The expected column holds the field's value on success and the error text otherwise.
    auto text = unpickle_hex<Text>(c.hex);
    EXPECT_EQ(text ? text->text : text.error().text(), c.text_or_error) << c.hex;
  }
}

TEST(MsgpackDecoder, ErrorTexts) {
  const struct {
    const char* hex;
    // Errors follow reading order. A key must be a string, a bin or an unsigned integer, so the
    // signed int 8 zero (d0 00) is refused while the single-byte 0 is accepted. A float 32 key is
    // echoed widened to f64 (0.10000000149011612). Duplicates are found whether a field is named
    // by string, index or bin. A bin key need not be UTF-8, but a bin value must be.
    const char* error;
  } cases[] = {
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"92 a1 61 a1 62", "array had incorrect length, expected 1"},
      {"81 d0 00 a2 68 69", "invalid type: integer `0`, expected field identifier"},
      {"81 ff a2 68 69", "invalid type: integer `-1`, expected field identifier"},
      {"81 c0 a0", "invalid type: unit value, expected field identifier"},
      {"81 c3 a0", "invalid type: boolean `true`, expected field identifier"},
      {"81 cb 3f f8 00 00 00 00 00 00 a0",
       "invalid type: floating point `1.5`, expected field identifier"},
      {"81 ca 3d cc cc cd a0",
       "invalid type: floating point `0.10000000149011612`, expected field identifier"},
      {"81 cb 44 15 af 1d 78 b5 8c 40 a0",
       "invalid type: floating point `100000000000000000000.0`, expected field identifier"},
      {"81 cb 7f f8 00 00 00 00 00 00 a0",
       "invalid type: floating point `NaN`, expected field identifier"},
      {"81 90 a0", "invalid type: sequence, expected field identifier"},
      {"81 80 a0", "invalid type: map, expected field identifier"},
      {"81 d4 01 02 a0", "invalid type: newtype struct, expected field identifier"},
      {"82 a4 74 65 78 74 a1 61 a4 74 65 78 74 a1 62", "duplicate field `text`"},
      {"82 a4 74 65 78 74 c0", "invalid type: unit value, expected a string"},
      {"82 00 a1 61 c4 04 74 65 78 74 a1 62", "duplicate field `text`"},
      {"81 a4 74 65 78 74 c4 02 ff fe", "invalid value: byte array, expected a string"},
      {"81 a4 74 65 78 74 a2 ff fe",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"81 a4 74 65 78 74 a3 61 e2 82",
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"a3 61 62 63", "invalid type: string \"abc\", expected struct Text"},
      {"a6 61 22 5c 0a 09 00", "invalid type: string \"a\\\"\\\\\\n\\t\\0\", expected struct Text"},
      {"a2 ff fe",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"c3", "invalid type: boolean `true`, expected struct Text"},
      {"05", "invalid type: integer `5`, expected struct Text"},
      {"d4 01 02", "invalid type: newtype struct, expected struct Text"},
      {"c1", "wrong msgpack marker Reserved"},
      {"c4 01 68", "invalid type: integer `104`, expected a string"},
      {"81 a4 74 65", "IO error while reading data: unexpected end of file"},
      {"81 d9", "IO error while reading data: failed to fill whole buffer"},
      {"81 a4 74 65 78 74", "IO error while reading marker: failed to fill whole buffer"},
      {"81 a4 74 65 78 74 cd 01", "IO error while reading data: failed to fill whole buffer"},
      {"de 00", "IO error while reading data: failed to fill whole buffer"},
      {"81 a1 78 c7 05", "IO error while reading data: failed to fill whole buffer"},
      {"81 a1 78 c7 05 01 00", "IO error while reading data: unexpected end of file"},
      {"81 a1 78 d8", "IO error while reading data: failed to fill whole buffer"},
      {"81 a1 78 91 c1", "wrong msgpack marker Reserved"},
      {"81 a1 78 dd ff ff ff ff", "IO error while reading marker: failed to fill whole buffer"},
      {"df ff ff ff ff", "IO error while reading marker: failed to fill whole buffer"},
      {"c6 ff ff ff ff 00", "IO error while reading data: unexpected end of file"},
  };
  // Running out inside a variable-length body reports "unexpected end of file". Running out inside
  // a fixed-width part, such as a length, an integer or an ext type byte, reports "failed to fill
  // whole buffer". Running out before a marker reports the marker variant.
  for (const auto& c : cases) {
    EXPECT_EQ(unpickle_error<Text>(c.hex), c.error) << c.hex;
  }
}

// Builds count nested arrays: count - 1 one-element arrays around an empty one, so 3 gives 91 91
// 90.
std::string nested_arrays(int count) {
  std::string hex;
  for (int i = 1; i < count; ++i) hex += "91 ";
  return hex + "90";
}

TEST(MsgpackDecoder, NestingBudgetCountsTheStructureAndEverySkippedContainer) {
  // The Text map takes one unit: 1,022 more open containers fit, the 1,023rd does not.
  EXPECT_EQ(unpickle_error<Text>("81 a1 78 " + nested_arrays(1022)), "ok");
  EXPECT_EQ(unpickle_error<Text>("81 a1 78 " + nested_arrays(1023)), "depth limit exceeded");
  // Units are returned on leaving: many siblings at depth never add up.
  std::string siblings = "81 a1 78 dc 08 00";
  for (int i = 0; i < 2048; ++i) siblings += " 91 90";
  EXPECT_EQ(unpickle_error<Text>(siblings), "ok");
  // A refused container takes its unit before it is refused.
  std::string deep_key = "81 a1 78 ";
  for (int i = 1; i < 1022; ++i) deep_key += "91 ";
  // The Text map, 1,021 arrays and the inner map make 1,023 open containers, so its key 80 is the
  // 1,024th and fails even though it is empty.
  deep_key += "81 80 a0";
  EXPECT_EQ(unpickle_error<Text>(deep_key), "depth limit exceeded");
}

TEST(MsgpackDecoder, UnsignedThirtyTwoBitField) {
  // The key is an 11-byte str (header ab) holding the name of ThinkingEffort's one field.
  const std::string prefix = "81 ab " + hex_of("millieffort") + " ";
  const struct {
    const char* value_hex;
    // A u32 field accepts any integer form whose value fits, including the signed forms d0 and d3
    // when they hold non-negative values. Negative and out-of-range values report the value.
    // Strings, bins, arrays, maps, ext and reserved markers are refused by marker name, while
    // float, nil and bool get invalid-type texts.
    const char* result;
  } cases[] = {
      {"05", "5"},
      {"d0 05", "5"},
      {"d3 00 00 00 00 00 00 00 07", "7"},
      {"cc ff", "255"},
      {"ce ff ff ff ff", "4294967295"},
      {"cf 00 00 00 01 00 00 00 00", "invalid value: integer `4294967296`, expected u32"},
      {"ff", "invalid value: integer `-1`, expected u32"},
      {"d1 80 00", "invalid value: integer `-32768`, expected u32"},
      {"a1 35", "wrong msgpack marker FixStr(1)"},
      {"d9 00", "wrong msgpack marker Str8"},  // refused before its length is read
      {"de", "wrong msgpack marker Map16"},
      {"c4 01 05", "wrong msgpack marker Bin8"},
      {"90", "wrong msgpack marker FixArray(0)"},
      {"d4 00 00", "wrong msgpack marker FixExt1"},
      {"c1", "wrong msgpack marker Reserved"},
      {"cb 3f f8 00 00 00 00 00 00", "invalid type: floating point `1.5`, expected u32"},
      {"c0", "invalid type: unit value, expected u32"},
      {"c2", "invalid type: boolean `false`, expected u32"},
      {"cd 01", "IO error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto v = unpickle_hex<ThinkingEffort>(prefix + c.value_hex);
    // A successful read shows millieffort in decimal, and a failed one shows the error.
    EXPECT_EQ(v ? std::to_string(v->millieffort) : v.error().text(), c.result) << c.value_hex;
  }
}

TEST(MsgpackDecoder, FloatAndBoolFields) {
  const std::string weight = "81 a6 " + hex_of("weight") + " ";
  // The key headers a6 and ac announce six- and twelve-byte strings.
  const std::string synthetic = "81 ac " + hex_of("is_synthetic") + " ";
  // Returns the debug form of the metadata or the error text.
  auto read = [](const std::string& hex) -> std::string {
    auto v = unpickle_hex<TrainingMetadata>(hex);
    if (!v) return v.error().text();
    return debug_text(*v);
  };
  // The f64 field accepts integers, signed ones too, so an int 64 with all bits set reads as -1.0.
  EXPECT_EQ(read(weight + "05"), "TrainingMetadata { weight: 5.0, is_synthetic: false }");
  EXPECT_EQ(read(weight + "ca 3f 00 00 00"),
            "TrainingMetadata { weight: 0.5, is_synthetic: false }");
  EXPECT_EQ(read(weight + "d3 ff ff ff ff ff ff ff ff"),
            "TrainingMetadata { weight: -1.0, is_synthetic: false }");
  // nil gets a type error, while a str is refused by its marker.
  EXPECT_EQ(read(weight + "c0"), "invalid type: unit value, expected f64");
  EXPECT_EQ(read(weight + "a0"), "wrong msgpack marker FixStr(0)");
  // A bool field refuses integers and floats and echoes their value.
  EXPECT_EQ(read(synthetic + "01"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read(synthetic + "cb 00 00 00 00 00 00 00 00"),
            "invalid type: floating point `0.0`, expected a boolean");
  EXPECT_EQ(read(synthetic + "a1 78"), "wrong msgpack marker FixStr(1)");
  // Integer keys select fields by position: 0 is weight and 1 is is_synthetic.
  EXPECT_EQ(read("82 00 cb 40 00 00 00 00 00 00 00 01 c3"),
            "TrainingMetadata { weight: 2.0, is_synthetic: true }");
  // Index 5 names no field, so its value is skipped and both fields keep their defaults.
  EXPECT_EQ(read("81 05 c3"), "TrainingMetadata { weight: 0.0, is_synthetic: false }");
  // A bin stands for a field array of its bytes: the first byte is the weight.
  EXPECT_EQ(read("c4 01 03"), "TrainingMetadata { weight: 3.0, is_synthetic: false }");
  // The second byte goes to is_synthetic as the integer 1 and is refused.
  EXPECT_EQ(read("c4 02 03 01"), "invalid type: integer `1`, expected a boolean");
}

TEST(MsgpackDecoder, ThirtyTwoBitFloatsNarrowToTheNearest) {
  // Key 1 selects the weights field. Its array 95 holds five entries, a single-byte 1 and four
  // float 64 values, each narrowed to f32 on reading.
  auto example = unpickle_hex<TrainingExample>(
      "81 01 95 01 cb 3f b9 99 99 99 99 99 9a cb 7f f0 00 00 00 00 00 00 "
      "cb 47 ef ff ff f0 00 00 00 cb ff f8 00 00 00 00 00 00");
  ASSERT_TRUE(example) << example.error().text();
  const auto& w = example->per_token_loss_weight_unshifted;
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0], 1.0f);
  // 0.1 as f64 narrows to the nearest float, which equals 0.1f.
  EXPECT_EQ(w[1], 0.1f);
  EXPECT_TRUE(std::isinf(w[2]));
  EXPECT_TRUE(std::isinf(w[3]));  // half an ulp above the largest float rounds away
  EXPECT_TRUE(std::isnan(w[4]));
  // Narrowing keeps the sign bit of the NaN.
  EXPECT_TRUE(std::signbit(w[4]));
}

TEST(MsgpackDecoder, UnitEnumerationForms) {
  const struct {
    const char* hex;
    // AuthorKind accepts a variant name as a str or bin, an index in any unsigned width, or a
    // one-key map from name or index to nil. Index 4 is one past the four variants, and names are
    // case-sensitive. A bin name that is not UTF-8 is echoed with the U+FFFD replacement
    // character, while such a str is a utf8 error. The map must hold exactly one entry whose value
    // is nil. Signed integers, nil, bool and arrays are not variant identifiers.
    const char* result;
  } cases[] = {
      {"a4 54 6f 6f 6c", "Tool"},
      {"02", "Tool"},
      {"cc 02", "Tool"},
      {"cf 00 00 00 00 00 00 00 02", "Tool"},
      {"c4 04 54 6f 6f 6c", "Tool"},
      {"81 a4 54 6f 6f 6c c0", "Tool"},
      {"81 02 c0", "Tool"},
      {"de 00 01 02 c0", "Tool"},
      {"81 a4 54 6f 6f 6c 00", "wrong msgpack marker FixPos(0)"},
      {"81 a4 54 6f 6f 6c a0", "wrong msgpack marker FixStr(0)"},
      {"81 a4 54 6f 6f 6c", "IO error while reading marker: failed to fill whole buffer"},
      {"04", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"a5 41 64 6d 69 6e",
       "unknown variant `Admin`, expected one of `User`, `Model`, `Tool`, `System`"},
      {"a4 74 6f 6f 6c",
       "unknown variant `tool`, expected one of `User`, `Model`, `Tool`, `System`"},
      {"c4 02 ff 41",
       "unknown variant `\xef\xbf\xbd"
       "A`, expected one of `User`, `Model`, `Tool`, `System`"},
      {"a2 ff fe",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"80", "array had incorrect length, expected 1"},
      {"82 02 c0 03 c0", "array had incorrect length, expected 1"},
      {"d0 01", "invalid type: integer `1`, expected variant identifier"},
      {"c0", "invalid type: unit value, expected variant identifier"},
      {"c2", "invalid type: boolean `false`, expected variant identifier"},
      {"91 02", "invalid type: sequence, expected variant identifier"},
      {"de 00", "IO error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto kind = unpickle_hex<AuthorKind>(c.hex);
    EXPECT_EQ(kind ? debug_text(*kind) : kind.error().text(), c.result) << c.hex;
  }
}

TEST(MsgpackDecoder, PayloadUnionForms) {
  // Hex forms of the union variant name and its field name, used to build the keys below.
  const std::string effort = hex_of("ThinkingEffort");
  const std::string millieffort = hex_of("millieffort");
  const struct {
    std::string hex;
    // Content is a one-key map from a variant name, index or bin name to the payload, which may be
    // a map, an array, or a bin standing for an array of its bytes. Indices follow the listed
    // order, so 3 is ModelEndSampling and 8 is ThinkingEffort, and 9 is one past the nine
    // variants. In bin form, 07 09 gives millieffort 7 and the extra byte is ignored, while the
    // array 91 01 for ModelEndSampling is refused. A bare name or index is a unit variant and is
    // refused.
    std::string result;
  } cases[] = {
      {"81 a4 54 65 78 74 81 a4 74 65 78 74 a2 68 69", "Text(Text { text: \"hi\" })"},
      {"81 00 81 a4 74 65 78 74 a2 68 69", "Text(Text { text: \"hi\" })"},
      {"81 c4 04 54 65 78 74 91 a2 68 69", "Text(Text { text: \"hi\" })"},
      {"81 a4 54 65 78 74 80", "Text(Text { text: \"\" })"},
      {"81 a4 54 65 78 74 c4 00", "Text(Text { text: \"\" })"},
      {"81 a4 54 65 78 74 c4 01 68", "invalid type: integer `104`, expected a string"},
      {"81 08 81 ab " + millieffort + " 05", "ThinkingEffort(ThinkingEffort { millieffort: 5 })"},
      {"81 ae " + effort + " c4 02 07 09", "ThinkingEffort(ThinkingEffort { millieffort: 7 })"},
      {"81 03 81 a1 78 01", "ModelEndSampling(ModelEndSampling)"},
      {"81 03 c4 03 01 02 03", "ModelEndSampling(ModelEndSampling)"},
      {"81 03 91 01", "array had incorrect length, expected 0"},
      {"81 03 81 c0 01", "invalid type: unit value, expected field identifier"},
      {"a4 54 65 78 74", "invalid type: unit variant, expected newtype variant"},
      {"b0 " + hex_of("ModelEndSampling"), "invalid type: unit variant, expected newtype variant"},
      {"00", "invalid type: unit variant, expected newtype variant"},
      {"81 09 80", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"09", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"80", "array had incorrect length, expected 1"},
      {"82 00 80 03 80", "array had incorrect length, expected 1"},
      {"81 a4 74 65 78 74 81 a4 74 65 78 74 a2 68 69",
       "unknown variant `text`, expected one of `Text`, `AudioPointer`, `ImagePointer`, "
       "`ModelEndSampling`, `Thinking`, `ToolError`, `InvokeTool`, `ToolDeclareJson`, "
       "`ThinkingEffort`"},
      {"a3 46 6f 6f",
       "unknown variant `Foo`, expected one of `Text`, `AudioPointer`, `ImagePointer`, "
       "`ModelEndSampling`, `Thinking`, `ToolError`, `InvokeTool`, `ToolDeclareJson`, "
       "`ThinkingEffort`"},
      {"c0", "invalid type: unit value, expected variant identifier"},
      {"81 c0 80", "invalid type: unit value, expected variant identifier"},
      {"81 a4 54 65 78 74", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto content = unpickle_hex<Content>(c.hex);
    EXPECT_EQ(content ? debug_text(*content) : content.error().text(), c.result) << c.hex;
  }
}

TEST(MsgpackDecoder, HugeDeclaredCountsOnShortInputEndInAnIoError) {
  // A list announcing 2^32 - 1 messages: the error comes from the missing bytes, and only
  // room for what the input could hold is reserved.
  EXPECT_EQ(unpickle_error<MessageList>("81 a8 " + hex_of("messages") + " dd ff ff ff ff"),
            "IO error while reading marker: failed to fill whole buffer");
  // Key 1 holds an array 32 announcing 2^32 - 1 weights. After the two bytes given, the next
  // marker is missing.
  EXPECT_EQ(unpickle_error<TrainingExample>("81 01 dd ff ff ff ff 00 01"),
            "IO error while reading marker: failed to fill whole buffer");
  // A str 32 announcing 2^32 - 1 bytes is followed by only one, so this ends inside a
  // variable-length body.
  EXPECT_EQ(unpickle_error<Text>("81 a4 74 65 78 74 db ff ff ff ff 61"),
            "IO error while reading data: unexpected end of file");
}

TEST(MsgpackDecoder, ByteStringsStandForArraysOfTheirBytes) {
  // The bin 02 05 06 becomes the token list [5, 6].
  auto tokens = unpickle_hex<EncodedTextTokenSpan>("81 a6 " + hex_of("tokens") + " c4 02 05 06");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(debug_text(*tokens), "EncodedTextTokenSpan { tokens: [5, 6] }");
  // Bytes beyond the last field are ignored.
  auto padding = unpickle_hex<PaddingTokenSpan>("c4 02 07 09");
  ASSERT_TRUE(padding);
  EXPECT_EQ(padding->num_tokens, 7u);
  // An optional field handed a byte expects an "option".
  EXPECT_EQ(unpickle_error<MessageMetadata>("c4 01 07"),
            "invalid type: integer `7`, expected option");
  // A bin read as a structure hands its first byte to the first field, so the error names that
  // field's expected type. For Message it is the Author struct, for Author it is AuthorKind, and
  // for MessageList it is a sequence.
  EXPECT_EQ(unpickle_error<Message>("c4 01 68"),
            "invalid type: integer `104`, expected struct Author");
  EXPECT_EQ(unpickle_error<Author>("c4 01 68"),
            "invalid type: integer `104`, expected enum AuthorKind");
  EXPECT_EQ(unpickle_error<MessageList>("c4 01 68"),
            "invalid type: integer `104`, expected a sequence");
  // Here the bin is the messages field itself, read as a sequence whose byte 104 is refused as a
  // Message.
  EXPECT_EQ(unpickle_error<MessageList>("81 00 c4 01 68"),
            "invalid type: integer `104`, expected struct Message");
}

}  // namespace
}  // namespace ossel::serial
