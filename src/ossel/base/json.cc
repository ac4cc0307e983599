// JSON value and compact writer (the reader is in json_reader.cc).
//
// Objects keep a member vector in insertion order plus, once they grow, an open-addressing
// index of member positions. The writer shares its number and string forms with the canonical
// writer (stable_json), which differs only in the exponent sign.
#include "ossel/base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>

#include "ossel/base/float_text.h"
#include "ossel/base/panic.h"

namespace ossel::json {

// ------------------------------------------------------------------------------- key index

namespace detail {

// Open-addressing table of member positions keyed by the member's key. Slots hold position + 1
// (0 is empty); the capacity is a power of two at least twice the member count, so probes stay
// short. Keys are not stored: a probe compares against the member vector.
class KeyIndex {
 public:
  // Builds the table straight from the member vector; the members' keys are expected to be
  // distinct, as try_insert keeps them.
  explicit KeyIndex(const std::vector<Member>& members) { rebuild(members); }

  void rebuild(const std::vector<Member>& members) {
    // Capacity starts at 16 and doubles until it is at least twice the member count, e.g. 9
    // members give 16, then 18 is not reached, so 32. A power of two lets the hash be reduced with
    // a mask.
    std::size_t capacity = 16;
    while (capacity < members.size() * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < members.size(); ++i) add(members[i].key, i);
  }

  // Probes linearly from the key's home slot until it meets an empty slot or a matching member.
  // The loop ends because the table is always at most half full, so an empty slot exists.
  std::optional<std::size_t> find(const std::vector<Member>& members, std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t entry = slots_[slot];
      if (entry == 0) return std::nullopt;
      // Slots hold position + 1, so the member is looked up at entry - 1 and its key compared in
      // full; equal hashes alone never count as a match.
      if (members[entry - 1].key == key) return entry - 1;
    }
  }

  // Records a member appended at `position` (its key is absent from the table).
  void added(const std::vector<Member>& members, std::size_t position) {
    // position + 1 is the new member count. If twice that exceeds the capacity, the table is
    // rebuilt, which also grows it. E.g. at capacity 32, the 17th member (position 16) gives 34 >
    // 32 and a rebuild to 64; otherwise only the one slot is filled.
    if ((position + 1) * 2 > slots_.size()) {
      rebuild(members);
    } else {
      add(members[position].key, position);
    }
  }

 private:
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // Takes the first empty slot on the probe path. Callers keep the key absent, so no duplicate
  // entries arise.
  void add(std::string_view key, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash(key) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(position + 1);
  }

  // One entry per slot: 0 for empty, else the member's position + 1.
  std::vector<std::uint32_t> slots_;
};

}  // namespace detail

namespace {

// Objects up to this many members are searched linearly; comparing a few short keys is cheaper
// than hashing, and most objects in chat traffic are that small.
constexpr std::size_t kLinearSearchLimit = 8;

}  // namespace

// ---------------------------------------------------------------------------------- Object

Object::Object() noexcept = default;
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

// Copies the members and, if the source has an index, builds a new one over the copy. The index
// holds only positions, so lookups in the copy give the same results.
Object::Object(const Object& other) : members_(other.members_) {
  if (other.index_) index_ = std::make_unique<detail::KeyIndex>(members_);
}

// The self check avoids dropping the index while reading from the same object. The old index is
// released before any rebuild, so a source without one leaves this object on linear search.
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    index_.reset();
    if (other.index_) index_ = std::make_unique<detail::KeyIndex>(members_);
  }
  return *this;
}

std::size_t Object::size() const noexcept { return members_.size(); }
bool Object::empty() const noexcept { return members_.empty(); }
void Object::reserve(std::size_t member_count) { members_.reserve(member_count); }

// Dropping the index returns the empty object to linear search until it grows past the limit
// again.
void Object::clear() noexcept {
  members_.clear();
  index_.reset();
}

Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
Object::const_iterator Object::end() const noexcept { return members_.end(); }

// Panics on an index past the end rather than reading outside the vector.
const Member& Object::operator[](std::size_t index) const {
  if (index >= members_.size()) panic("json::Object member index out of range");
  return members_[index];
}

Value& Object::value_at(std::size_t index) {
  if (index >= members_.size()) panic("json::Object member index out of range");
  return members_[index].value;
}

// Uses the hash index when one exists, else compares keys in order. Either way the result is the
// member's position in insertion (or sorted) order.
std::optional<std::size_t> Object::index_of(std::string_view key) const {
  if (index_) return index_->find(members_, key);
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key == key) return i;
  }
  return std::nullopt;
}

const Value* Object::find(std::string_view key) const {
  const auto i = index_of(key);
  return i ? &members_[*i].value : nullptr;
}

Value* Object::find(std::string_view key) {
  const auto i = index_of(key);
  return i ? &members_[*i].value : nullptr;
}

bool Object::contains(std::string_view key) const { return index_of(key).has_value(); }

// An existing key is left untouched and its value returned with false. On insert, the returned
// pointer refers into the member vector, so a later insertion that reallocates it invalidates the
// pointer.
std::pair<Value*, bool> Object::try_insert(std::string key, Value value) {
  if (const auto i = index_of(key)) return {&members_[*i].value, false};
  members_.push_back(Member{std::move(key), std::move(value)});
  // An existing index records only the new slot. Without one, the index is created the first time
  // the count passes kLinearSearchLimit, i.e. on the ninth member.
  if (index_) {
    index_->added(members_, members_.size() - 1);
  } else if (members_.size() > kLinearSearchLimit) {
    index_ = std::make_unique<detail::KeyIndex>(members_);
  }
  return {&members_.back().value, true};
}

// An existing key keeps its position and only its value is replaced; a new key is appended at the
// end.
Value& Object::insert_or_assign(std::string key, Value value) {
  if (const auto i = index_of(key)) {
    members_[*i].value = std::move(value);
    return members_[*i].value;
  }
  return *try_insert(std::move(key), std::move(value)).first;
}

// A missing key is added with a default-constructed Value, and a reference to it returned.
Value& Object::get_or_insert(std::string_view key) {
  if (Value* found = find(key)) return *found;
  return *try_insert(std::string(key), Value()).first;
}

// Erasing shifts every later member down one position, so the stored positions go stale and the
// index is rebuilt.
bool Object::erase(std::string_view key) {
  const auto i = index_of(key);
  if (!i) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(*i));
  // Also drops the index when the object shrinks back to kLinearSearchLimit members or fewer.
  rebuild_index();
  return true;
}

void Object::sort_by_key() {
  // Stable sort, so members with equal keys keep their relative order; positions change, so the
  // index is rebuilt afterwards.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  rebuild_index();
}

// Reuses an existing index's table when the object is still above the linear-search limit;
// otherwise creates one or drops it.
void Object::rebuild_index() {
  if (members_.size() > kLinearSearchLimit) {
    if (index_) {
      index_->rebuild(members_);
    } else {
      index_ = std::make_unique<detail::KeyIndex>(members_);
    }
  } else {
    index_.reset();
  }
}

// Order-insensitive: equal sizes, and each member of a has a member in b with the same key and an
// equal value.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.members_.size(); ++i) {
    const Member& m = a.members_[i];
    // Same order is the common case; check the same position before searching.
    const Value* other = b.members_[i].key == m.key ? &b.members_[i].value : b.find(m.key);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

// ----------------------------------------------------------------------------------- Value

namespace {

// '-'? (0 | [1-9][0-9]*) ; returns false for anything else.
bool is_integer_literal(std::string_view text) {
  // An optional leading minus, then at least one digit. A leading zero is allowed only as the
  // whole number, so "0" and "-0" pass while "-", "" and "007" do not.
  std::size_t i = text.starts_with('-') ? 1 : 0;
  if (i == text.size()) return false;
  if (text[i] == '0') return i + 1 == text.size();
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

// Takes the narrowest exact integer form: uint64 for non-negative text up to 18446744073709551615,
// int64 for negative text down to -9223372036854775808. Anything longer or larger, e.g.
// "18446744073709551616", keeps its exact digit text as a big integer.
std::optional<Value> Value::integer_from_decimal(std::string_view text) {
  if (!is_integer_literal(text)) return std::nullopt;
  if (text == "-0") return Value(-0.0);  // only a float can hold negative zero
  const bool is_negative = text.starts_with('-');
  if (!is_negative) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return Value(n);
  } else {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return Value(n);
  }
  Value big;
  big.data_.emplace<kIndexBigInteger>(detail::BigInteger{std::string(text)});
  return big;
}

// Every numeric alternative (u64, i64, f64, big integer) falls into the default case and reports
// kNumber.
Type Value::type() const noexcept {
  switch (data_.index()) {
    case kIndexNull:
      return Type::kNull;
    case kIndexBool:
      return Type::kBool;
    case kIndexString:
      return Type::kString;
    case kIndexArray:
      return Type::kArray;
    case kIndexObject:
      return Type::kObject;
    default:
      return Type::kNumber;
  }
}

bool Value::is_number() const noexcept { return type() == Type::kNumber; }

std::optional<NumberKind> Value::number_kind() const noexcept {
  switch (data_.index()) {
    case kIndexU64:
      return NumberKind::kU64;
    case kIndexI64:
      return NumberKind::kI64;
    case kIndexF64:
      return NumberKind::kF64;
    case kIndexBigInteger:
      return NumberKind::kBigInteger;
    default:
      return std::nullopt;
  }
}

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool* b = std::get_if<kIndexBool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (const std::uint64_t* n = std::get_if<kIndexU64>(&data_)) return *n;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (const std::int64_t* n = std::get_if<kIndexI64>(&data_)) return *n;
  // A uint64 converts only when it fits, so 2^63 and above give nullopt. Floats and big integers
  // never convert.
  if (const std::uint64_t* n = std::get_if<kIndexU64>(&data_)) {
    if (*n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*n);
  }
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  switch (data_.index()) {
    case kIndexU64:
      return static_cast<double>(std::get<kIndexU64>(data_));
    case kIndexI64:
      return static_cast<double>(std::get<kIndexI64>(data_));
    case kIndexF64:
      return std::get<kIndexF64>(data_);
    // A big integer is parsed from its digit text, so values beyond double precision are rounded.
    case kIndexBigInteger: {
      const std::string& digits = std::get<kIndexBigInteger>(data_).digits;
      double d = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
      // from_chars leaves d unchanged on overflow, so the result is set to an infinity of the
      // digits' sign explicitly.
      if (ec == std::errc::result_out_of_range) {
        d = digits.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
      }
      return d;
    }
    default:
      return std::nullopt;
  }
}

const std::string* Value::as_string() const noexcept { return std::get_if<kIndexString>(&data_); }

const std::string* Value::big_integer_digits() const noexcept {
  if (const auto* big = std::get_if<kIndexBigInteger>(&data_)) return &big->digits;
  return nullptr;
}

const Array* Value::as_array() const noexcept { return std::get_if<kIndexArray>(&data_); }
Array* Value::as_array() noexcept { return std::get_if<kIndexArray>(&data_); }
const Object* Value::as_object() const noexcept { return std::get_if<kIndexObject>(&data_); }
Object* Value::as_object() noexcept { return std::get_if<kIndexObject>(&data_); }

const std::string& Value::string() const {
  if (!is_string()) panic("json::Value is not a string");
  return std::get<kIndexString>(data_);
}

const Array& Value::array() const {
  if (!is_array()) panic("json::Value is not an array");
  return std::get<kIndexArray>(data_);
}

Array& Value::array() {
  if (!is_array()) panic("json::Value is not an array");
  return std::get<kIndexArray>(data_);
}

const Object& Value::object() const {
  if (!is_object()) panic("json::Value is not an object");
  return std::get<kIndexObject>(data_);
}

Object& Value::object() {
  if (!is_object()) panic("json::Value is not an object");
  return std::get<kIndexObject>(data_);
}

const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  return o ? o->find(key) : nullptr;
}

// Returns nullptr both for a non-array and for an index past the end.
const Value* Value::at(std::size_t index) const {
  const Array* a = as_array();
  return a && index < a->size() ? &(*a)[index] : nullptr;
}

namespace {

// One reference token with "~1" then "~0" replaced, in that order, so "~01" reads as "~1".
std::string unescape_pointer_token(std::string_view token) {
  std::string step;
  step.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    // The "~1" pass runs first. In "~01", the "~" is followed by "0" and is kept, and the second
    // pass turns "~0" into "~", leaving "~1" rather than "/".
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      step.push_back('/');
      ++i;
    } else {
      step.push_back(token[i]);
    }
  }
  std::string out;
  out.reserve(step.size());
  for (std::size_t i = 0; i < step.size(); ++i) {
    if (step[i] == '~' && i + 1 < step.size() && step[i + 1] == '0') {
      out.push_back('~');
      ++i;
    } else {
      out.push_back(step[i]);
    }
  }
  return out;
}

// An array index token: decimal digits, no sign, no leading zero (except "0" itself).
std::optional<std::size_t> parse_pointer_index(std::string_view token) {
  // Rejects an empty token and leading zeros such as "01". A sign or any other character makes
  // from_chars stop early or fail, so "-1" and "1a" also give nullopt.
  if (token.empty() || (token[0] == '0' && token.size() > 1)) return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return n;
}

}  // namespace

// An empty pointer names this value itself; any other pointer must start with '/'. Each segment
// between slashes is unescaped and applied in turn. E.g. "/a/0" takes member "a" and then its
// first element, and "/" looks up the empty key.
const Value* Value::pointer(std::string_view json_pointer) const {
  if (json_pointer.empty()) return this;
  if (json_pointer[0] != '/') return nullptr;
  const Value* target = this;
  std::size_t begin = 1;
  while (true) {
    const std::size_t slash = json_pointer.find('/', begin);
    const std::size_t end = slash == std::string_view::npos ? json_pointer.size() : slash;
    const std::string token = unescape_pointer_token(json_pointer.substr(begin, end - begin));
    // Objects take the token as a key, arrays as an index; a string, number, bool or null in the
    // middle of the path ends the walk with nullptr.
    if (const Object* o = target->as_object()) {
      target = o->find(token);
    } else if (const Array* a = target->as_array()) {
      const auto index = parse_pointer_index(token);
      target = index && *index < a->size() ? &(*a)[*index] : nullptr;
    } else {
      target = nullptr;
    }
    // The walk stops at the first miss or after the last token; slash is npos only for the final
    // segment.
    if (target == nullptr || slash == std::string_view::npos) return target;
    begin = slash + 1;
  }
}

Value* Value::pointer(std::string_view json_pointer) {
  // Reuses the const walk; the const_cast only removes the constness that as_const added to this
  // non-const value.
  return const_cast<Value*>(std::as_const(*this).pointer(json_pointer));
}

// As the index is compared first, uint64 1, int64 1 and double 1.0 are all unequal to each other.
bool operator==(const Value& a, const Value& b) {
  // variant's == compares the index first, then the alternatives with their own ==: IEEE for
  // doubles, element-wise for arrays, order-insensitive for objects.
  return a.data_ == b.data_;
}

// ---------------------------------------------------------------------------------- writer

namespace {

// Escape letter per byte: 0 copies the byte, 'u' writes \u00XX, others write '\' and the letter.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// 24 bytes hold the longest 64-bit decimal, 20 digits or a sign and 19 digits.
void append_integer(std::string& out, auto n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

// Unescaped bytes are not copied one by one; each run between escapes is appended at once when the
// next escape or the end is reached.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char escape = kEscape[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    out.append(text.data() + run_begin, i - run_begin);
    run_begin = i + 1;
    if (escape == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(text[i]);
      const char seq[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(seq, 6);
    } else {
      out.push_back('\\');
      out.push_back(escape);
    }
  }
  out.append(text.data() + run_begin, text.size() - run_begin);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

namespace detail {

// Recurses once per nesting level of arrays and objects. Members are written in their stored
// order, and numbers keep their stored kind. Only doubles depend on exponent_sign; the float form
// writes NaN and infinities as null.
void append_value(std::string& out, const Value& value, ExponentSign exponent_sign) {
  switch (value.type()) {
    case Type::kNull:
      out.append("null");
      return;
    case Type::kBool:
      out.append(*value.as_bool() ? "true" : "false");
      return;
    case Type::kString:
      append_quoted(out, value.string());
      return;
    case Type::kNumber:
      switch (*value.number_kind()) {
        case NumberKind::kU64:
          append_integer(out, *value.as_u64());
          return;
        case NumberKind::kI64:
          append_integer(out, *value.as_i64());
          return;
        // Big integers are written from their stored decimal text, so the exact digits read in are
        // written back out.
        case NumberKind::kBigInteger:
          out.append(*value.big_integer_digits());
          return;
        case NumberKind::kF64:
          // With kPlusForPositive, 1e16 is written as 1e+16; the other setting gives 1e16.
          if (exponent_sign == ExponentSign::kPlusForPositive) {
            append_json_float_signed_exponent(out, *value.as_f64());
          } else {
            append_json_float(out, *value.as_f64());
          }
          return;
      }
      return;
    case Type::kArray: {
      out.push_back('[');
      bool is_first = true;
      for (const Value& element : value.array()) {
        if (!is_first) out.push_back(',');
        is_first = false;
        append_value(out, element, exponent_sign);
      }
      out.push_back(']');
      return;
    }
    case Type::kObject: {
      out.push_back('{');
      bool is_first = true;
      for (const Member& member : value.object()) {
        if (!is_first) out.push_back(',');
        is_first = false;
        append_quoted(out, member.key);
        out.push_back(':');
        append_value(out, member.value, exponent_sign);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace detail

// The compact form has no white space between tokens and puts a plus sign on positive float
// exponents.
void append_compact(std::string& out, const Value& value) {
  detail::append_value(out, value, detail::ExponentSign::kPlusForPositive);
}

std::string to_string(const Value& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

}  // namespace ossel::json
