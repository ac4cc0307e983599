// JSON: the project-wide value type, its reader and its compact writer.
//
// Objects keep insertion order with unique keys, numbers keep the kind they were read or built
// with (u64, i64, f64, or the digits of an integer beyond 64 bits), nesting is limited to
// kMaxDepth everywhere, and reader errors are values that tell truncated input apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ossel::json {

// Deepest nesting of arrays and objects the reader accepts: 128 levels read, 129 are refused
// with "recursion limit exceeded". Bounds the reader's stack on adversarial input.
inline constexpr int kMaxDepth = 128;

enum class Type : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// How a number is held. Integers without fraction or exponent are kU64 when non-negative and
// kI64 when negative; literals beyond those ranges keep their decimal text (kBigInteger) so that
// they write back digit for digit. Anything with a fraction or an exponent is kF64 (5.0 too).
enum class NumberKind : std::uint8_t { kU64, kI64, kF64, kBigInteger };

class Value;
struct Member;
using Array = std::vector<Value>;

namespace detail {
class KeyIndex;
// Decimal text of an integer outside the 64-bit ranges: an optional '-', then digits without
// leading zeros.
struct BigInteger {
  std::string digits;
  friend bool operator==(const BigInteger&, const BigInteger&) = default;
};
}  // namespace detail

// An object: members in insertion order, each key once. Inserting a key that is already there
// keeps its position and replaces its value. Lookups are linear for small objects; larger ones
// carry a hash index, so building an object of n members costs O(n).
class Object {
 public:
  using const_iterator = std::vector<Member>::const_iterator;

  Object() noexcept;
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void reserve(std::size_t member_count);
  void clear() noexcept;

  // Members in order. Keys are read-only; values change through value_at() or find().
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  const Member& operator[](std::size_t index) const;  // index < size()
  Value& value_at(std::size_t index);                 // index < size()

  // The member's value, or nullptr when the key is absent. Pointers stay valid until the next
  // insertion or erasure.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const;
  std::optional<std::size_t> index_of(std::string_view key) const;

  // Appends the member, or replaces the value of an existing key in place. Returns the stored
  // value.
  Value& insert_or_assign(std::string key, Value value);
  // Appends the member only when the key is absent. Returns the stored value (the old one when
  // the key was there) and whether an insertion took place.
  std::pair<Value*, bool> try_insert(std::string key, Value value);
  // The value of key, appending a null member first when the key is absent. (Not an
  // operator[]: o[0] would be ambiguous with the index accessor.)
  Value& get_or_insert(std::string_view key);
  // Removes the member; the others keep their order. O(size). Returns whether the key was
  // there.
  bool erase(std::string_view key);
  // Stable sort of the members by key in byte-wise order (a prefix sorts first). Not recursive.
  void sort_by_key();

  // Equal when both hold the same keys with equal values, in any order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  void rebuild_index();

  std::vector<Member> members_;
  std::unique_ptr<detail::KeyIndex> index_;  // null while the object is small
};

// A JSON value. Cheap to move; copies are deep. Like the standard containers, concurrent
// reads of one value are safe and a write needs exclusive access.
class Value {
 public:
  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        data_.template emplace<kIndexI64>(static_cast<std::int64_t>(n));
        return;
      }
    }
    data_.template emplace<kIndexU64>(static_cast<std::uint64_t>(n));
  }
  Value(double f) noexcept : data_(f) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(const void*) = delete;  // keeps other pointers from turning into booleans
  Value(Array a) noexcept : data_(std::move(a)) {}
  Value(Object o) noexcept : data_(std::move(o)) {}

  // The number written by a decimal integer literal ('-'? digits, no leading zeros, no
  // surrounding blanks), as the reader classifies it: u64, i64 or, beyond 64 bits, the literal
  // itself; "-0" is the float -0.0, the only kind that holds negative zero. nullopt for any
  // other text.
  static std::optional<Value> integer_from_decimal(std::string_view text);

  Type type() const noexcept;
  bool is_null() const noexcept { return data_.index() == kIndexNull; }
  bool is_bool() const noexcept { return data_.index() == kIndexBool; }
  bool is_number() const noexcept;
  bool is_string() const noexcept { return data_.index() == kIndexString; }
  bool is_array() const noexcept { return data_.index() == kIndexArray; }
  bool is_object() const noexcept { return data_.index() == kIndexObject; }
  // The number's kind; nullopt when the value is not a number.
  std::optional<NumberKind> number_kind() const noexcept;
  bool is_u64() const noexcept { return data_.index() == kIndexU64; }
  bool is_i64() const noexcept { return data_.index() == kIndexI64; }
  bool is_f64() const noexcept { return data_.index() == kIndexF64; }
  bool is_big_integer() const noexcept { return data_.index() == kIndexBigInteger; }

  // Typed reads; nullopt / nullptr when the value is of another type.
  std::optional<bool> as_bool() const noexcept;
  // A kU64 number.
  std::optional<std::uint64_t> as_u64() const noexcept;
  // A kI64 number, or a kU64 number up to INT64_MAX.
  std::optional<std::int64_t> as_i64() const noexcept;
  // Any number, integers and big integers converted to the nearest double.
  std::optional<double> as_f64() const noexcept;
  const std::string* as_string() const noexcept;
  // The decimal literal of a kBigInteger number.
  const std::string* big_integer_digits() const noexcept;
  const Array* as_array() const noexcept;
  Array* as_array() noexcept;
  const Object* as_object() const noexcept;
  Object* as_object() noexcept;

  // Checked references for code that has already tested the type; another type is a broken
  // invariant and panics.
  const std::string& string() const;
  const Array& array() const;
  Array& array();
  const Object& object() const;
  Object& object();

  // Member of an object / element of an array; nullptr when absent or of another type.
  const Value* find(std::string_view key) const;
  const Value* at(std::size_t index) const;

  // RFC 6901 pointer: "" is the value itself; otherwise '/'-separated reference tokens with
  // "~1" read as '/' and "~0" as '~'. An array token is a decimal index without sign or leading
  // zeros. nullptr when the pointer does not resolve.
  const Value* pointer(std::string_view json_pointer) const;
  Value* pointer(std::string_view json_pointer);

  // Structural equality: numbers by kind and value (u64 1 != f64 1.0; floats by IEEE ==),
  // objects as in Object's operator==, arrays element by element.
  friend bool operator==(const Value& a, const Value& b);

 private:
  enum : std::size_t {
    kIndexNull,
    kIndexBool,
    kIndexU64,
    kIndexI64,
    kIndexF64,
    kIndexBigInteger,
    kIndexString,
    kIndexArray,
    kIndexObject,
  };
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                               detail::BigInteger, std::string, Array, Object>;
  Storage data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// ------------------------------------------------------------------------------------- reader

// A reader error. The text form is "<message> at line <line> column <column>", for example
// "EOF while parsing an object at line 1 column 5" or "trailing characters at line 1 column 3".
// line is 1-based; column counts bytes on that line up to and including the offending byte (for
// an early end, the bytes of the last line); offset is the offending byte's index in the input
// (the input's length for an early end).
struct Error {
  enum class Kind : std::uint8_t {
    kEof,     // the input ended before the value did; the message starts "EOF while parsing"
    kSyntax,  // anything else: bad grammar, escape, UTF-8, number range, nesting depth
  };
  Kind kind = Kind::kSyntax;
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  std::size_t offset = 0;

  bool is_eof() const noexcept { return kind == Kind::kEof; }
  std::string text() const;
};

// A key that appeared more than once in one object: the object's RFC 6901 pointer ("" for the
// top level), the key, and the byte offset of the repeated occurrence's opening quote. The
// pointer names the object's place in the document; if a key enclosing that place is repeated
// later too, the parsed value holds the later member there instead.
struct RepeatedKey {
  std::string object_pointer;
  std::string key;
  std::size_t offset = 0;
  friend bool operator==(const RepeatedKey&, const RepeatedKey&) = default;
};

struct ReadOptions {
  // When set, every repetition of a key is appended here in the order the reader met them (so
  // the first entry for a given object is its first repeated key in document order). The value
  // itself keeps the first position and the last value either way.
  std::vector<RepeatedKey>* repeated_keys = nullptr;
};

// Reads one JSON value that fills the whole text (white space around it allowed). Strings must
// be valid UTF-8; \u escapes must form valid scalar values (surrogates only in pairs). Never
// reads past text; no recursion beyond kMaxDepth.
std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options = {});

// Reads one JSON value at the start of text (leading white space skipped) and reports how many
// bytes it used; whatever follows is left unread.
struct PrefixValue {
  Value value;
  std::size_t byte_len = 0;
};
std::expected<PrefixValue, Error> parse_prefix(std::string_view text,
                                               const ReadOptions& options = {});

// ------------------------------------------------------------------------------------- writer

// Compact JSON text: no white space, members in stored order, strings escaped as in
// append_quoted, integers in decimal, floats in their shortest exact form with a signed positive
// exponent (1e+16, 1.5e-7), NaN and infinities as null. For the exponent without '+' use
// ossel::stable_json::to_string.
std::string to_string(const Value& value);
void append_compact(std::string& out, const Value& value);

// A text as a JSON string: between double quotes, with \" \\ \b \t \n \f \r and \u00XX (lower
// case) for the other bytes below 0x20, everything else (0x7F, '/', non-ASCII UTF-8) as is.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

namespace detail {
enum class ExponentSign : std::uint8_t { kPlusForPositive, kMinusOnly };
void append_value(std::string& out, const Value& value, ExponentSign exponent_sign);
}  // namespace detail

}  // namespace ossel::json
