// JSON reader.
//
// A one-pass recursive descent over the bytes with an explicit depth budget (kMaxDepth), so
// recursion is bounded whatever the input. Strings are scanned in runs: a run of bytes that needs
// no unescaping is checked as UTF-8 and appended in one piece. Error positions (line, column) are
// computed only when an error is built.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/base/panic.h"
#include "ossel/base/utf8.h"

namespace ossel::json {

// ---------------------------------------------------------------------------------- Error

std::string Error::text() const {
  // Only message, line and column go into the text; offset and kind stay in the fields for callers
  // that need them.
  std::string out = message;
  out.append(" at line ");
  out.append(std::to_string(line));
  out.append(" column ");
  out.append(std::to_string(column));
  return out;
}

// ---------------------------------------------------------------------------------- reader

namespace {

// kPlain is zero, so every byte the table below leaves unset counts as plain.
enum : std::uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHighBit };

// Class of each byte inside a string: what ends a plain run.
constexpr std::array<std::uint8_t, 256> kStringByteClass = [] {
  // The value-initialized table starts all kPlain; 0x7F and every other printable ASCII byte
  // except '"' and '\\' stays plain, so a run only stops at the quote, a backslash or a byte below
  // 0x20.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHighBit;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}();

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts both cases of hex digits; -1 tells parse_hex4 the byte is not one.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in 1 to 4 bytes; callers pass only non-surrogate values up to 0x10FFFF.
// Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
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
  // nullptr for the top-level value, which is why a repeated key at the top level reports the
  // pointer "".
  const PathLink* parent;
  std::string_view key;  // member key, when is_key
  std::size_t index;     // array index otherwise
  bool is_key;
};

// Escapes per RFC 6901 one byte at a time, so "a/b~c" becomes "a~1b~0c" with no double escaping.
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

// Collects links from the innermost outwards, then writes them outermost first. Example: a
// repetition inside {"a":[0,{...}]} walks index 1 then key "a" and yields "/a/1"; a null link
// yields "".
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

// One pass over text_ with a cursor pos_. Every fail_* fills error_ and returns false, each
// parse_* passes that false straight up, and read_value then moves error_ out, so only the first
// failure is ever recorded.
class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  // Starts at depth 0 with no path: the top-level value is inside no container.
  std::expected<Value, Error> read_value() {
    Value value;
    if (!parse_value(value, 0, nullptr)) return std::unexpected(std::move(error_));
    return value;
  }

  // After the value: only white space may follow.
  bool at_end_after_space() {
    // Run after read_value: a failure here reports the first non-space byte after the value.
    skip_space();
    if (pos_ < text_.size()) {
      fail_at("trailing characters", pos_);
      return false;
    }
    return true;
  }

  // The byte just past the value; leading white space is counted, trailing white space is not.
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

  // The prefix excludes the byte at offset, so a '\n' there still belongs to the line it ends.
  // This scan is linear but runs only when an error is built.
  std::size_t line_start_before(std::size_t offset) const {
    const std::size_t nl = text_.substr(0, offset).rfind('\n');
    return nl == std::string_view::npos ? 0 : nl + 1;
  }

  // One more than the number of newlines before the line start.
  std::size_t line_of(std::size_t line_start) const {
    return 1 +
           static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + line_start, '\n'));
  }

  // ---- scanning

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // depth is the number of containers already open around out. The limit is tested before the
  // bracket is consumed, so the error points at the bracket: 128 nested '[' read, and the 129th,
  // met at depth 128, is refused.
  bool parse_value(Value& out, int depth, const PathLink* path) {
    skip_space();
    if (pos_ >= text_.size()) return fail_eof("a value");
    switch (text_[pos_]) {
      case 'n':
        // parse_word compares the whole word from pos_, so "nul" at the end gives an EOF error and
        // "nulx" gives "expected ident" at 'x'.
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

  // Entered just past '['; depth already counts this array. "[]" is handled before the loop, and
  // "[,1]" fails in parse_value with "expected value".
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
      // Each element gets a link carrying its index. The link lives only while that element is
      // read, which is the only time pointer_of can walk it.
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
      // After a comma another element must follow: "[1,]" fails at the ']'.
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
    // One key buffer is used for every member: parse_string clears it, and store_member either
    // moves it into the object or leaves it for the next parse_string to overwrite.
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
        // The link views key, which stays untouched until parse_value returns. The block ends the
        // link before store_member may move key away.
        const PathLink link{path, key, 0, true};
        if (!parse_value(value, depth, &link)) return false;
      }
      // The object's own path is passed, not the member's link, so a repetition names the object
      // that holds the key.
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
    // A repeated key overwrites the value at its first position. The offset reported is the
    // repeated occurrence's, not the first one's.
    if (Value* existing = members.find(key)) {
      *existing = std::move(value);
      if (options_.repeated_keys != nullptr) {
        options_.repeated_keys->push_back(RepeatedKey{pointer_of(path), key, key_offset});
      }
      return;
    }
    // The key is known to be absent here, so try_insert always appends.
    members.try_insert(std::move(key), std::move(value));
    // Leaves the moved-from buffer in a known empty state.
    key.clear();
  }

  // At the opening quote. Appends the unescaped text to `out` (cleared first).
  bool parse_string(std::string& out) {
    // Entered at the opening quote. Plain runs and escapes alternate until the closing quote.
    out.clear();
    ++pos_;
    const std::size_t size = text_.size();
    while (true) {
      const std::size_t run_begin = pos_;
      bool has_high_bit = false;
      std::uint8_t cls = kPlain;
      // Consumes plain and high-bit bytes, stopping at a quote, backslash or control byte, or at
      // the end of the text.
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
      // The text ended before the closing quote, even when the run read so far was fine.
      if (pos_ >= size) return fail_eof("a string");
      const std::string_view run = text_.substr(run_begin, pos_ - run_begin);
      // A run is validated only if it holds a non-ASCII byte. Runs end only at ASCII bytes, so a
      // valid multi-byte sequence is never split across two runs. The error offset is the run's
      // start plus the count of valid bytes reported by validate.
      if (has_high_bit) {
        const auto valid = utf8::validate(run);
        if (!valid)
          return fail_at("invalid unicode code point", run_begin + valid.error().valid_up_to);
      }
      // The run is kept even when an escape follows it; parse_escape appends to the same out.
      out.append(run);
      if (cls == kQuote) {
        ++pos_;
        return true;
      }
      // The error points at the raw control byte, for example a literal tab inside a string.
      if (cls == kControl) {
        return fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      }
      if (!parse_escape(out)) return false;
    }
  }

  // At a backslash inside a string.
  bool parse_escape(std::string& out) {
    // Steps over the backslash; a backslash as the last byte is an early end.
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
      // parse_unicode_escape leaves pos_ past the hex digits itself, so this case returns before
      // the shared ++pos_ below.
      case 'u':
        ++pos_;
        return parse_unicode_escape(out);
      default:
        // Points at the byte after the backslash, for example 'x' in \x.
        return fail_at("invalid escape", pos_);
    }
    ++pos_;
    return true;
  }

  // Four hex digits at pos_; advances past them.
  bool parse_hex4(std::uint32_t& code) {
    // Four digits give a code of at most 0xFFFF; a non-hex byte fails at that byte.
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
    // A trailing surrogate with nothing before it is refused, pointing at its last hex digit.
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
    // code is never a surrogate here: single ones were refused and pairs were combined.
    append_utf8(out, code);
    return true;
  }

  // At '-' or a digit. Grammar: '-'? (0 | [1-9][0-9]*) ('.' [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool parse_number(Value& out) {
    // The literal runs from begin to pos_. Every branch that fails leaves the error at the first
    // byte that breaks the grammar.
    const std::size_t begin = pos_;
    const std::size_t size = text_.size();
    if (text_[pos_] == '-') ++pos_;
    // A lone "-" at the end of the text is an early end, not a syntax error.
    if (pos_ >= size) return fail_eof("a value");
    if (text_[pos_] == '0') {
      ++pos_;
      // A leading zero can't be followed by a digit: "01" and "-01" fail at the '1'.
      if (pos_ < size && is_digit(text_[pos_])) return fail_at("invalid number", pos_);
    } else if (is_digit(text_[pos_])) {
      while (pos_ < size && is_digit(text_[pos_])) ++pos_;
    } else {
      return fail_at("invalid number", pos_);
    }
    // The end of the integer part, which is_overflow uses to find its digits.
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
    // "1." and "1e" at the end are early ends; "1.e5" fails at the 'e'.
    if (pos_ >= text_.size()) return fail_eof("a value");
    if (!is_digit(text_[pos_])) return fail_at("invalid number", pos_);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return true;
  }

  // from_chars must accept the whole literal. Anything besides a range error is a broken
  // invariant, because the grammar has already been checked.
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
    // adjust is the decimal exponent of the first non-zero digit before the e-part. Example:
    // "123e306" gives adjust 2 and exponent 306; 308 >= 0, so overflow. "0.00012e-400" gives
    // adjust -4, so -404 means underflow.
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
      // scan_digits has ensured a digit follows the e, so literal[i] exists here even after an
      // optional sign.
      if (literal[i] == '+' || literal[i] == '-') is_negative = literal[i++] == '-';
      for (; i < literal.size(); ++i) {
        // Saturate: any exponent beyond a million is out of range either way.
        if (exponent < 1000000) exponent = exponent * 10 + (literal[i] - '0');
      }
      if (is_negative) exponent = -exponent;
    }
    return exponent + adjust >= 0;
  }

  // Neither the text nor the options are owned; parse and parse_prefix keep the Reader local to
  // the call.
  std::string_view text_;
  const ReadOptions& options_;
  std::size_t pos_ = 0;
  Error error_;
};

}  // namespace

// Any failure while reading the value comes back first, before trailing text is looked at.
std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options) {
  Reader reader(text, options);
  auto value = reader.read_value();
  if (!value) return value;
  if (!reader.at_end_after_space()) return std::unexpected(reader.take_error());
  return value;
}

// Nothing after the value is checked; byte_len includes leading white space but not trailing white
// space.
std::expected<PrefixValue, Error> parse_prefix(std::string_view text, const ReadOptions& options) {
  Reader reader(text, options);
  auto value = reader.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  return PrefixValue{std::move(*value), reader.position()};
}

}  // namespace ossel::json
