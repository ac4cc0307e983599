// JSON value, reader and compact writer.
//
// The reader is a one-pass recursive descent over the bytes with an explicit depth budget
// (kMaxDepth), so recursion is bounded no matter the input. Strings are scanned in runs: a run
// of bytes that needs no unescaping is checked as UTF-8 and appended in one piece. Error
// positions are computed only when an error is built. The writer shares its number and string
// forms with the canonical writer (stable_json), which differs only in the exponent sign.
#include "ossel/base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>

#include "ossel/base/float_text.h"
#include "ossel/base/panic.h"
#include "ossel/base/utf8.h"

namespace ossel::json {

// ------------------------------------------------------------------------------- key index

namespace detail {

// Open-addressing table of member positions keyed by the member's key. Slots hold position + 1
// (0 is empty); the capacity is a power of two at least twice the member count, so probes stay
// short. Keys are not stored: a probe compares against the member vector.
class KeyIndex {
 public:
  explicit KeyIndex(const std::vector<Member>& members) { rebuild(members); }

  void rebuild(const std::vector<Member>& members) {
    std::size_t capacity = 16;
    while (capacity < members.size() * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < members.size(); ++i) add(members[i].key, i);
  }

  std::optional<std::size_t> find(const std::vector<Member>& members, std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t entry = slots_[slot];
      if (entry == 0) return std::nullopt;
      if (members[entry - 1].key == key) return entry - 1;
    }
  }

  // Records a member appended at `position` (its key is absent from the table).
  void added(const std::vector<Member>& members, std::size_t position) {
    if ((position + 1) * 2 > slots_.size()) {
      rebuild(members);
    } else {
      add(members[position].key, position);
    }
  }

 private:
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  void add(std::string_view key, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash(key) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(position + 1);
  }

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

Object::Object(const Object& other) : members_(other.members_) {
  if (other.index_) index_ = std::make_unique<detail::KeyIndex>(members_);
}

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

void Object::clear() noexcept {
  members_.clear();
  index_.reset();
}

Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
Object::const_iterator Object::end() const noexcept { return members_.end(); }

const Member& Object::operator[](std::size_t index) const {
  if (index >= members_.size()) panic("json::Object member index out of range");
  return members_[index];
}

Value& Object::value_at(std::size_t index) {
  if (index >= members_.size()) panic("json::Object member index out of range");
  return members_[index].value;
}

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

std::pair<Value*, bool> Object::try_insert(std::string key, Value value) {
  if (const auto i = index_of(key)) return {&members_[*i].value, false};
  members_.push_back(Member{std::move(key), std::move(value)});
  if (index_) {
    index_->added(members_, members_.size() - 1);
  } else if (members_.size() > kLinearSearchLimit) {
    index_ = std::make_unique<detail::KeyIndex>(members_);
  }
  return {&members_.back().value, true};
}

Value& Object::insert_or_assign(std::string key, Value value) {
  if (const auto i = index_of(key)) {
    members_[*i].value = std::move(value);
    return members_[*i].value;
  }
  return *try_insert(std::move(key), std::move(value)).first;
}

Value& Object::get_or_insert(std::string_view key) {
  if (Value* found = find(key)) return *found;
  return *try_insert(std::string(key), Value()).first;
}

bool Object::erase(std::string_view key) {
  const auto i = index_of(key);
  if (!i) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(*i));
  rebuild_index();
  return true;
}

void Object::sort_by_key() {
  std::stable_sort(members_.begin(), members_.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  rebuild_index();
}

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
  std::size_t i = text.starts_with('-') ? 1 : 0;
  if (i == text.size()) return false;
  if (text[i] == '0') return i + 1 == text.size();
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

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
    case kIndexBigInteger: {
      const std::string& digits = std::get<kIndexBigInteger>(data_).digits;
      double d = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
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
  if (token.empty() || (token[0] == '0' && token.size() > 1)) return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return n;
}

}  // namespace

const Value* Value::pointer(std::string_view json_pointer) const {
  if (json_pointer.empty()) return this;
  if (json_pointer[0] != '/') return nullptr;
  const Value* target = this;
  std::size_t begin = 1;
  while (true) {
    const std::size_t slash = json_pointer.find('/', begin);
    const std::size_t end = slash == std::string_view::npos ? json_pointer.size() : slash;
    const std::string token = unescape_pointer_token(json_pointer.substr(begin, end - begin));
    if (const Object* o = target->as_object()) {
      target = o->find(token);
    } else if (const Array* a = target->as_array()) {
      const auto index = parse_pointer_index(token);
      target = index && *index < a->size() ? &(*a)[*index] : nullptr;
    } else {
      target = nullptr;
    }
    if (target == nullptr || slash == std::string_view::npos) return target;
    begin = slash + 1;
  }
}

Value* Value::pointer(std::string_view json_pointer) {
  return const_cast<Value*>(std::as_const(*this).pointer(json_pointer));
}

bool operator==(const Value& a, const Value& b) {
  // variant's == compares the index first, then the alternatives with their own ==: IEEE for
  // doubles, element-wise for arrays, order-insensitive for objects.
  return a.data_ == b.data_;
}

// ---------------------------------------------------------------------------------- Error

std::string Error::text() const {
  std::string out = message;
  out.append(" at line ");
  out.append(std::to_string(line));
  out.append(" column ");
  out.append(std::to_string(column));
  return out;
}

// ---------------------------------------------------------------------------------- reader

namespace {

enum : std::uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHighBit };

// Class of each byte inside a string: what ends a plain run.
constexpr std::array<std::uint8_t, 256> kStringByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHighBit;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}();

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Where the value being read sits, for naming the object of a repeated key. Lives on the
// reader's stack; only walked when a repetition is reported.
struct PathLink {
  const PathLink* parent;
  std::string_view key;  // member key, when is_key
  std::size_t index;     // array index otherwise
  bool is_key;
};

void append_pointer_token(std::string& out, std::string_view token) {
  for (char c : token) {
    if (c == '~') {
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back(c);
    }
  }
}

std::string pointer_of(const PathLink* link) {
  std::vector<const PathLink*> chain;
  for (; link != nullptr; link = link->parent) chain.push_back(link);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out.push_back('/');
    if ((*it)->is_key) {
      append_pointer_token(out, (*it)->key);
    } else {
      out.append(std::to_string((*it)->index));
    }
  }
  return out;
}

class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  std::expected<Value, Error> read_value() {
    Value value;
    if (!parse_value(value, 0, nullptr)) return std::unexpected(std::move(error_));
    return value;
  }

  // After the value: only white space may follow.
  bool at_end_after_space() {
    skip_space();
    if (pos_ < text_.size()) {
      fail_at("trailing characters", pos_);
      return false;
    }
    return true;
  }

  std::size_t position() const { return pos_; }
  Error take_error() { return std::move(error_); }

 private:
  // ---- errors

  // Error at the byte `offset` (column includes that byte).
  bool fail_at(std::string_view message, std::size_t offset) {
    const std::size_t line_start = line_start_before(offset);
    error_.kind = Error::Kind::kSyntax;
    error_.message.assign(message);
    error_.line = line_of(line_start);
    error_.column = offset - line_start + 1;
    error_.offset = offset;
    return false;
  }

  // The input ended while `what` was being read.
  bool fail_eof(std::string_view what) {
    const std::size_t line_start = line_start_before(text_.size());
    error_.kind = Error::Kind::kEof;
    error_.message.assign("EOF while parsing ");
    error_.message.append(what);
    error_.line = line_of(line_start);
    error_.column = text_.size() - line_start;
    error_.offset = text_.size();
    return false;
  }

  std::size_t line_start_before(std::size_t offset) const {
    const std::size_t nl = text_.substr(0, offset).rfind('\n');
    return nl == std::string_view::npos ? 0 : nl + 1;
  }

  std::size_t line_of(std::size_t line_start) const {
    return 1 +
           static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + line_start, '\n'));
  }

  // ---- scanning

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  bool parse_value(Value& out, int depth, const PathLink* path) {
    skip_space();
    if (pos_ >= text_.size()) return fail_eof("a value");
    switch (text_[pos_]) {
      case 'n':
        if (!parse_word("null")) return false;
        out = Value();
        return true;
      case 't':
        if (!parse_word("true")) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!parse_word("false")) return false;
        out = Value(false);
        return true;
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[':
        if (depth >= kMaxDepth) return fail_at("recursion limit exceeded", pos_);
        ++pos_;
        return parse_array(out, depth + 1, path);
      case '{':
        if (depth >= kMaxDepth) return fail_at("recursion limit exceeded", pos_);
        ++pos_;
        return parse_object(out, depth + 1, path);
      default:
        if (text_[pos_] == '-' || is_digit(text_[pos_])) return parse_number(out);
        return fail_at("expected value", pos_);
    }
  }

  bool parse_word(std::string_view word) {
    for (char expected : word) {
      if (pos_ >= text_.size()) return fail_eof("a value");
      if (text_[pos_] != expected) return fail_at("expected ident", pos_);
      ++pos_;
    }
    return true;
  }

  bool parse_array(Value& out, int depth, const PathLink* path) {
    Array elements;
    skip_space();
    if (pos_ >= text_.size()) return fail_eof("a list");
    if (text_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(elements));
      return true;
    }
    while (true) {
      const PathLink link{path, {}, elements.size(), false};
      Value element;
      if (!parse_value(element, depth, &link)) return false;
      elements.push_back(std::move(element));
      skip_space();
      if (pos_ >= text_.size()) return fail_eof("a list");
      const char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        break;
      }
      if (c != ',') return fail_at("expected `,` or `]`", pos_);
      ++pos_;
      skip_space();
      if (pos_ >= text_.size()) return fail_eof("a list");
      if (text_[pos_] == ']') return fail_at("trailing comma", pos_);
    }
    out = Value(std::move(elements));
    return true;
  }

  bool parse_object(Value& out, int depth, const PathLink* path) {
    Object members;
    skip_space();
    if (pos_ >= text_.size()) return fail_eof("an object");
    if (text_[pos_] == '}') {
      ++pos_;
      out = Value(std::move(members));
      return true;
    }
    std::string key;
    while (true) {
      // At a key.
      if (text_[pos_] != '"') return fail_at("key must be a string", pos_);
      const std::size_t key_offset = pos_;
      if (!parse_string(key)) return false;
      skip_space();
      if (pos_ >= text_.size()) return fail_eof("an object");
      if (text_[pos_] != ':') return fail_at("expected `:`", pos_);
      ++pos_;
      Value value;
      {
        const PathLink link{path, key, 0, true};
        if (!parse_value(value, depth, &link)) return false;
      }
      store_member(members, key, std::move(value), key_offset, path);
      skip_space();
      if (pos_ >= text_.size()) return fail_eof("an object");
      const char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        break;
      }
      if (c != ',') return fail_at("expected `,` or `}`", pos_);
      ++pos_;
      skip_space();
      if (pos_ >= text_.size()) return fail_eof("an object");
      if (text_[pos_] == '}') return fail_at("trailing comma", pos_);
    }
    out = Value(std::move(members));
    return true;
  }

  // A repeated key keeps its first position and takes the new value.
  void store_member(Object& members, std::string& key, Value value, std::size_t key_offset,
                    const PathLink* path) {
    if (Value* existing = members.find(key)) {
      *existing = std::move(value);
      if (options_.repeated_keys != nullptr) {
        options_.repeated_keys->push_back(RepeatedKey{pointer_of(path), key, key_offset});
      }
      return;
    }
    members.try_insert(std::move(key), std::move(value));
    key.clear();
  }

  // At the opening quote. Appends the unescaped text to `out` (cleared first).
  bool parse_string(std::string& out) {
    out.clear();
    ++pos_;
    const std::size_t size = text_.size();
    while (true) {
      const std::size_t run_begin = pos_;
      bool has_high_bit = false;
      std::uint8_t cls = kPlain;
      while (pos_ < size) {
        cls = kStringByteClass[static_cast<unsigned char>(text_[pos_])];
        if (cls == kPlain) {
          ++pos_;
        } else if (cls == kHighBit) {
          has_high_bit = true;
          ++pos_;
        } else {
          break;
        }
      }
      if (pos_ >= size) return fail_eof("a string");
      const std::string_view run = text_.substr(run_begin, pos_ - run_begin);
      if (has_high_bit) {
        const auto valid = utf8::validate(run);
        if (!valid)
          return fail_at("invalid unicode code point", run_begin + valid.error().valid_up_to);
      }
      out.append(run);
      if (cls == kQuote) {
        ++pos_;
        return true;
      }
      if (cls == kControl) {
        return fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (!parse_escape(out)) return false;
    }
  }

  // At a backslash inside a string.
  bool parse_escape(std::string& out) {
    ++pos_;
    if (pos_ >= text_.size()) return fail_eof("a string");
    const char c = text_[pos_];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u':
        ++pos_;
        return parse_unicode_escape(out);
      default:
        return fail_at("invalid escape", pos_);
    }
    ++pos_;
    return true;
  }

  // Four hex digits at pos_; advances past them.
  bool parse_hex4(std::uint32_t& code) {
    code = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail_eof("a string");
      const int v = hex_value(text_[pos_]);
      if (v < 0) return fail_at("invalid escape", pos_);
      code = code * 16 + static_cast<std::uint32_t>(v);
      ++pos_;
    }
    return true;
  }

  // After "\u". Surrogates must come as a leading one escaped right before a trailing one;
  // strings hold valid UTF-8, so a lone surrogate is an error rather than a replacement.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t code = 0;
    if (!parse_hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) {
      return fail_at("lone trailing surrogate in hex escape", pos_ - 1);
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A trailing surrogate escape must follow; the text may also stop right here or after the
      // backslash.
      if (pos_ == text_.size()) return fail_eof("a string");
      if (text_[pos_] != '\\') return fail_at("unexpected end of hex escape", pos_);
      if (pos_ + 1 == text_.size()) return fail_eof("a string");
      if (text_[pos_ + 1] != 'u') return fail_at("unexpected end of hex escape", pos_ + 1);
      pos_ += 2;
      std::uint32_t low = 0;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail_at("lone leading surrogate in hex escape", pos_ - 1);
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  // At '-' or a digit. Grammar: '-'? (0 | [1-9][0-9]*) ('.' [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool parse_number(Value& out) {
    const std::size_t begin = pos_;
    const std::size_t size = text_.size();
    if (text_[pos_] == '-') ++pos_;
    if (pos_ >= size) return fail_eof("a value");
    if (text_[pos_] == '0') {
      ++pos_;
      if (pos_ < size && is_digit(text_[pos_])) return fail_at("invalid number", pos_);
    } else if (is_digit(text_[pos_])) {
      while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    } else {
      return fail_at("invalid number", pos_);
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < size && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (!scan_digits()) return false;
    }
    if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!scan_digits()) return false;
    }
    const std::string_view literal = text_.substr(begin, pos_ - begin);
    if (!is_float) {
      // Always a valid integer literal here.
      out = *Value::integer_from_decimal(literal);
      return true;
    }
    return make_float(out, literal, begin, int_end);
  }

  // One or more digits at pos_.
  bool scan_digits() {
    if (pos_ >= text_.size()) return fail_eof("a value");
    if (!is_digit(text_[pos_])) return fail_at("invalid number", pos_);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return true;
  }

  bool make_float(Value& out, std::string_view literal, std::size_t begin, std::size_t int_end) {
    double d = 0;
    const char* first = literal.data();
    const char* last = literal.data() + literal.size();
    auto [end, ec] = std::from_chars(first, last, d);
    if (ec == std::errc() && end == last) {
      out = Value(d);
      return true;
    }
    if (ec != std::errc::result_out_of_range || end != last) {
      panic("float literal accepted by the JSON grammar was refused by from_chars");
    }
    // Out of range: too large is an error, too small rounds to zero (with its sign).
    if (is_overflow(literal, begin, int_end)) return fail_at("number out of range", pos_ - 1);
    out = Value(literal.starts_with('-') ? -0.0 : 0.0);
    return true;
  }

  // Whether an out-of-range float literal is too large (as opposed to too small): the decimal
  // exponent of its first non-zero digit is non-negative.
  bool is_overflow(std::string_view literal, std::size_t begin, std::size_t int_end) const {
    const std::size_t sign = literal.starts_with('-') ? 1 : 0;
    const std::string_view int_part = literal.substr(sign, int_end - begin - sign);
    long long adjust = 0;
    std::size_t rest = int_end - begin;
    if (int_part != "0") {
      adjust = static_cast<long long>(int_part.size()) - 1;
    } else {
      // Leading zeros of the fraction.
      adjust = -1;
      if (rest < literal.size() && literal[rest] == '.') {
        for (std::size_t i = rest + 1; i < literal.size() && literal[i] == '0'; ++i) --adjust;
      }
    }
    long long exponent = 0;
    const std::size_t e = literal.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::size_t i = e + 1;
      bool is_negative = false;
      if (literal[i] == '+' || literal[i] == '-') is_negative = literal[i++] == '-';
      for (; i < literal.size(); ++i) {
        // Saturate: any exponent beyond a million is out of range either way.
        if (exponent < 1000000) exponent = exponent * 10 + (literal[i] - '0');
      }
      if (is_negative) exponent = -exponent;
    }
    return exponent + adjust >= 0;
  }

  std::string_view text_;
  const ReadOptions& options_;
  std::size_t pos_ = 0;
  Error error_;
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options) {
  Reader reader(text, options);
  auto value = reader.read_value();
  if (!value) return value;
  if (!reader.at_end_after_space()) return std::unexpected(reader.take_error());
  return value;
}

std::expected<PrefixValue, Error> parse_prefix(std::string_view text, const ReadOptions& options) {
  Reader reader(text, options);
  auto value = reader.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  return PrefixValue{std::move(*value), reader.position()};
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

void append_integer(std::string& out, auto n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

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
        case NumberKind::kBigInteger:
          out.append(*value.big_integer_digits());
          return;
        case NumberKind::kF64:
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

void append_compact(std::string& out, const Value& value) {
  detail::append_value(out, value, detail::ExponentSign::kPlusForPositive);
}

std::string to_string(const Value& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

}  // namespace ossel::json
