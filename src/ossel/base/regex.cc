// PCRE2 behind ossel::Regex: pattern translation, compilation and per-thread matching.
//
// Overview. compile() first translates the pattern from the split patterns' dialect to PCRE2
// syntax (the differences are listed in regex.h), keeping for every output byte the pattern
// offset it came from so that PCRE2's error offsets point into the caller's pattern. The
// translation is one left-to-right scan; character classes are parsed into a small tree
// (operands joined by `&&`, each a run of plain items plus nested classes) and emitted as
// one PCRE2 class when the set is a plain union, or else as look-ahead guards in front of a
// class: `[X&&[^Y]]` becomes `(?:(?![Y])[X])`. PCRE2 10.42 has no class set operations.
//
// The compiled code is shared read-only. Anchored and fully anchored variants are compiled on
// first use, because JIT code cannot honour PCRE2_ANCHORED given at match time (PCRE2 would
// fall back to the interpreter). Match data and the JIT stack are per thread.
#include "ossel/base/regex.h"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <new>

#include "ossel/base/panic.h"

namespace ossel {

namespace detail {

// Index into RegexCode::variants.
enum Variant : int { kUnanchored = 0, kAnchored = 1, kFullyAnchored = 2 };

struct RegexCode {
  std::string pattern;
  std::string translated;
  uint32_t compile_options = 0;
  bool use_jit = true;
  uint32_t capture_count = 0;
  uint32_t match_limit = kRegexMatchLimit;
  // [kUnanchored] is set at construction; the others on first use, under their once_flag.
  mutable pcre2_code* variants[3] = {nullptr, nullptr, nullptr};
  mutable bool has_jit[3] = {false, false, false};
  mutable std::once_flag variant_once[3];

  RegexCode() = default;
  RegexCode(const RegexCode&) = delete;
  RegexCode& operator=(const RegexCode&) = delete;
  ~RegexCode() {
    for (pcre2_code* code : variants) pcre2_code_free(code);
  }
};

}  // namespace detail

namespace {

using detail::RegexCode;
using detail::Variant;

// The JIT stack grows on demand up to kJitStackMaxBytes. Group repetitions such as the
// `(?:...)*` that an intersection class becomes use stack for every iteration, so a long
// letter run needs more than PCRE2's default 32 KiB; 64 MiB holds a run of 4M letters under
// the Kimi split pattern (16M fail with "JIT stack limit reached"). Only touched pages cost
// memory.
constexpr size_t kJitStackStartBytes = 32 * 1024;
constexpr size_t kJitStackMaxBytes = 64 * 1024 * 1024;
// PCRE2's match limit counts a step for every position a repetition gives back, so a split
// pattern like `\s*[\r\n]+|\s+(?!\S)` spends one step per byte on a run of blanks and would
// fail on a megabyte of them, while a backtracking engine that runs such regular parts
// without backtracking does not. Each search therefore gets this many extra steps per byte of
// text after its start: linear give-backs always fit, exponential ones still stop early.
// Measured need on 100 kB runs of one character (blank, 'a', 'A', '!', LF; the o200k, Qwen,
// Kimi and DeepSeek patterns): at most 1.0 step per byte with JIT, 5.0 with the interpreter.
constexpr uint64_t kMatchLimitPerByte = 8;
// Capture pairs of a fresh per-thread match data; grown when a pattern has more groups.
constexpr uint32_t kInitialOvectorPairs = 16;
// Nesting depth of character classes accepted by the translation.
constexpr int kMaxClassDepth = 32;

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

RegexError compile_error(int code, size_t offset, std::string_view text) {
  return RegexError{RegexErrorKind::kCompile, code, offset,
                    fmt::format("{} at offset {}", text, offset)};
}

// Byte length of the UTF-8 sequence led by `lead`; 1 for a stray byte so scans make progress.
size_t utf8_sequence_len(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// ------------------------------------------------------------------ pattern translation

// Translated text with, per byte, the offset in the source pattern it stands for.
struct Emitted {
  std::string text;
  std::vector<size_t> origin;

  void put(std::string_view s, size_t source_offset) {
    text += s;
    origin.insert(origin.end(), s.size(), source_offset);
  }
  void append(const Emitted& other) {
    text += other.text;
    origin.insert(origin.end(), other.origin.begin(), other.origin.end());
  }
  bool is_empty() const { return text.empty(); }
};

struct ClassOperand;

// One bracketed class: operands joined by `&&`.
struct ClassNode {
  bool is_negated = false;
  size_t source_begin = 0;
  std::vector<ClassOperand> operands;
};

// A run of plain items (already translated, ready to sit inside a PCRE2 class) and the
// nested classes that appeared among them; the operand is their union.
struct ClassOperand {
  Emitted items;
  std::vector<ClassNode> nested;
  size_t source_begin = 0;
};

// PCRE2 text that matches exactly one character of a set. When `is_class`, it is the
// bracketed class of `items` (negated when `is_negated`), and can be merged into a union.
struct Fragment {
  bool is_class = false;
  bool is_negated = false;
  Emitted items;
  Emitted text;
};

Fragment class_fragment(Emitted items, bool is_negated, size_t source_offset) {
  Fragment f;
  f.is_class = true;
  f.is_negated = is_negated;
  f.text.put(is_negated ? "[^" : "[", source_offset);
  f.text.append(items);
  f.text.put("]", source_offset);
  f.items = std::move(items);
  return f;
}

Fragment expression_fragment(Emitted text) {
  Fragment f;
  f.text = std::move(text);
  return f;
}

class Translator {
 public:
  explicit Translator(std::string_view source) : src_(source) {}

  std::expected<Emitted, RegexError> run();

 private:
  void copy_bytes(Emitted& out, size_t n);
  void translate_escape(Emitted& out);
  void translate_property(Emitted& out);
  bool is_script_name(std::string_view name) const;
  bool is_at_posix_class() const;
  std::expected<ClassNode, RegexError> parse_class(int depth);
  std::expected<Fragment, RegexError> emit_operand(const ClassOperand& operand);
  std::expected<Fragment, RegexError> emit_class(const ClassNode& node);

  bool is_at(std::string_view s) const { return src_.substr(pos_).starts_with(s); }

  std::string_view src_;
  size_t pos_ = 0;
};

std::expected<Emitted, RegexError> Translator::run() {
  Emitted out;
  out.text.reserve(src_.size() + 16);
  out.origin.reserve(src_.size() + 16);
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == '\\') {
      translate_escape(out);
    } else if (c == '[') {
      auto node = parse_class(0);
      if (!node) return std::unexpected(std::move(node.error()));
      auto fragment = emit_class(*node);
      if (!fragment) return std::unexpected(std::move(fragment.error()));
      out.append(fragment->text);
    } else if (is_at("(?#")) {
      // A comment runs to the first ')'; its brackets and backslashes mean nothing.
      size_t close = src_.find(')', pos_);
      copy_bytes(out, (close == std::string_view::npos ? src_.size() : close + 1) - pos_);
    } else {
      copy_bytes(out, 1);
    }
  }
  out.origin.push_back(src_.size());  // PCRE2 reports errors at the end of the pattern too
  return out;
}

void Translator::copy_bytes(Emitted& out, size_t n) {
  n = std::min(n, src_.size() - pos_);
  out.text.append(src_.substr(pos_, n));
  for (size_t i = 0; i < n; ++i) out.origin.push_back(pos_ + i);
  pos_ += n;
}

// At a backslash. Rewrites \s, \S and script properties; copies every other escape whole
// (the backslash and the complete character after it).
void Translator::translate_escape(Emitted& out) {
  if (pos_ + 1 >= src_.size()) {
    copy_bytes(out, 1);  // PCRE2 reports the trailing backslash
    return;
  }
  char c = src_[pos_ + 1];
  switch (c) {
    case 's':
      out.put("\\p{White_Space}", pos_);
      pos_ += 2;
      return;
    case 'S':
      out.put("\\P{White_Space}", pos_);
      pos_ += 2;
      return;
    case 'p':
    case 'P':
      translate_property(out);
      return;
    case 'Q': {
      // Literal text up to \E (or the end), copied as it stands.
      size_t end = src_.find("\\E", pos_ + 2);
      copy_bytes(out, (end == std::string_view::npos ? src_.size() : end + 2) - pos_);
      return;
    }
    default:
      copy_bytes(out, 1 + utf8_sequence_len(static_cast<unsigned char>(c)));
      return;
  }
}

// At "\p" or "\P". A braced bare script name becomes "sc:Name"; anything else is copied.
void Translator::translate_property(Emitted& out) {
  size_t begin = pos_;
  if (pos_ + 2 >= src_.size() || src_[pos_ + 2] != '{') {
    copy_bytes(out, 2);  // one-letter form such as \pL, or an error PCRE2 reports
    return;
  }
  size_t close = src_.find('}', pos_ + 3);
  if (close == std::string_view::npos) {
    copy_bytes(out, 3);
    return;
  }
  std::string_view body = src_.substr(pos_ + 3, close - (pos_ + 3));
  bool is_caret = body.starts_with('^');
  std::string_view name = is_caret ? body.substr(1) : body;
  if (name.find_first_of(":=") == std::string_view::npos && is_script_name(name)) {
    out.put(src_.substr(begin, 2), begin);
    out.put(is_caret ? "{^sc:" : "{sc:", begin);
    out.put(name, begin);
    out.put("}", begin);
    pos_ = close + 1;
    return;
  }
  copy_bytes(out, close + 1 - pos_);
}

// Whether PCRE2 knows `name` as a script. General categories and binary properties are not
// scripts, so "\p{sc:L}" does not compile.
bool Translator::is_script_name(std::string_view name) const {
  if (name.empty() || name.size() > 64) return false;
  std::string probe = fmt::format("\\p{{sc:{}}}", name);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(probe.data()), probe.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
  if (code == nullptr) return false;
  pcre2_code_free(code);
  return true;
}

// At "[": whether this is a POSIX class such as "[:alpha:]" or "[:^digit:]".
bool Translator::is_at_posix_class() const {
  if (!is_at("[:")) return false;
  size_t i = pos_ + 2;
  if (i < src_.size() && src_[i] == '^') ++i;
  size_t name_begin = i;
  while (i < src_.size() && std::isalpha(static_cast<unsigned char>(src_[i]))) ++i;
  return i > name_begin && src_.substr(i).starts_with(":]");
}

// At "[": parses the class up to its closing "]".
std::expected<ClassNode, RegexError> Translator::parse_class(int depth) {
  ClassNode node;
  node.source_begin = pos_;
  if (depth >= kMaxClassDepth) {
    return std::unexpected(compile_error(0, pos_, "character classes nested too deeply"));
  }
  ++pos_;
  if (pos_ < src_.size() && src_[pos_] == '^') {
    node.is_negated = true;
    ++pos_;
  }
  node.operands.emplace_back().source_begin = pos_;
  bool is_first = true;         // a ']' right after "[" or "[^" is a literal
  bool is_after_atom = false;  // a '-' between two atoms forms a range
  while (true) {
    if (pos_ >= src_.size()) {
      return std::unexpected(
          compile_error(0, node.source_begin, "missing terminating ] for character class"));
    }
    ClassOperand& operand = node.operands.back();
    char c = src_[pos_];
    if (c == ']' && !is_first) {
      ++pos_;
      break;
    }
    if (c == ']') {
      operand.items.put("\\]", pos_++);
      is_after_atom = true;
    } else if (c == '\\') {
      translate_escape(operand.items);
      is_after_atom = true;
    } else if (c == '[' && is_at_posix_class()) {
      copy_bytes(operand.items, src_.find(":]", pos_) + 2 - pos_);
      is_after_atom = false;  // not a range endpoint
    } else if (c == '[') {
      auto nested = parse_class(depth + 1);
      if (!nested) return nested;
      operand.nested.push_back(std::move(*nested));
      is_after_atom = false;
    } else if (is_at("&&")) {
      pos_ += 2;
      node.operands.emplace_back().source_begin = pos_;
      is_after_atom = false;
    } else if (c == '-') {
      // A range needs atoms on both sides; anywhere else the dash is literal, and escaping it
      // keeps it literal once operands are merged into one PCRE2 class.
      size_t next = pos_ + 1;
      bool is_range = is_after_atom && next < src_.size() && src_[next] != ']' &&
                      src_[next] != '[' && !src_.substr(next).starts_with("&&");
      operand.items.put(is_range ? "-" : "\\-", pos_++);
      is_after_atom = false;
    } else if (c == '^') {
      operand.items.put("\\^", pos_++);  // literal here; escaped so no merge makes it a negation
      is_after_atom = true;
    } else {
      copy_bytes(operand.items, utf8_sequence_len(static_cast<unsigned char>(c)));
      is_after_atom = true;
    }
    is_first = false;
  }
  return node;
}

// The union of an operand's items and nested classes. Plain nested classes merge into one
// PCRE2 class; anything else becomes an alternation.
std::expected<Fragment, RegexError> Translator::emit_operand(const ClassOperand& operand) {
  Emitted merged = operand.items;
  std::vector<Fragment> others;
  for (const ClassNode& nested : operand.nested) {
    auto fragment = emit_class(nested);
    if (!fragment) return fragment;
    if (fragment->is_class && !fragment->is_negated) {
      merged.append(fragment->items);
    } else {
      others.push_back(std::move(*fragment));
    }
  }
  if (others.empty()) {
    if (merged.is_empty()) {
      return std::unexpected(
          compile_error(0, operand.source_begin, "empty operand in character class"));
    }
    return class_fragment(std::move(merged), false, operand.source_begin);
  }
  if (merged.is_empty() && others.size() == 1) return std::move(others.front());
  Emitted text;
  text.put("(?:", operand.source_begin);
  bool is_first = true;
  if (!merged.is_empty()) {
    text.append(class_fragment(std::move(merged), false, operand.source_begin).text);
    is_first = false;
  }
  for (const Fragment& other : others) {
    if (!is_first) text.put("|", operand.source_begin);
    text.append(other.text);
    is_first = false;
  }
  text.put(")", operand.source_begin);
  return expression_fragment(std::move(text));
}

// A whole class. One operand: its union (negated if the class is). Several: the first
// operand's set, guarded by a look-ahead for each further operand.
std::expected<Fragment, RegexError> Translator::emit_class(const ClassNode& node) {
  std::vector<Fragment> operands;
  for (const ClassOperand& operand : node.operands) {
    auto fragment = emit_operand(operand);
    if (!fragment) return fragment;
    operands.push_back(std::move(*fragment));
  }
  size_t at = node.source_begin;
  Emitted body;
  if (operands.size() == 1) {
    Fragment& only = operands.front();
    if (!node.is_negated) return std::move(only);
    if (only.is_class) return class_fragment(std::move(only.items), !only.is_negated, at);
    body = std::move(only.text);
  } else {
    body.put("(?:", at);
    for (size_t i = 1; i < operands.size(); ++i) {
      const Fragment& guard = operands[i];
      if (guard.is_class && guard.is_negated) {
        body.put("(?![", at);
        body.append(guard.items);
        body.put("])", at);
      } else {
        body.put("(?=", at);
        body.append(guard.text);
        body.put(")", at);
      }
    }
    body.append(operands.front().text);
    body.put(")", at);
    if (!node.is_negated) return expression_fragment(std::move(body));
  }
  // Complement of a set that is not a plain class: any character the set does not match.
  Emitted text;
  text.put("(?:(?!", at);
  text.append(body);
  text.put(")(?s:.))", at);
  return expression_fragment(std::move(text));
}

// ------------------------------------------------------------------ per-thread scratch

pcre2_jit_stack* thread_jit_stack(void*);

struct ThreadScratch {
  pcre2_match_data* match_data = nullptr;
  uint32_t pair_count = 0;
  pcre2_match_context* match_context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  ThreadScratch() = default;
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  ~ThreadScratch() {
    pcre2_match_data_free(match_data);
    pcre2_match_context_free(match_context);
    pcre2_jit_stack_free(jit_stack);
  }

  // Match data with room for `pairs` offset pairs. Shared by every pattern on this thread:
  // callers read the offsets right after each match, so nested use is safe.
  pcre2_match_data* data_for(uint32_t pairs) {
    if (pairs > pair_count) {
      uint32_t count = std::max(pairs, kInitialOvectorPairs);
      pcre2_match_data* grown = pcre2_match_data_create(count, nullptr);
      if (grown == nullptr) throw std::bad_alloc();
      pcre2_match_data_free(match_data);
      match_data = grown;
      pair_count = count;
    }
    return match_data;
  }

  // The match context, carrying `match_limit`; PCRE2 asks it for this thread's JIT stack.
  pcre2_match_context* context_for(uint32_t match_limit) {
    if (match_context == nullptr) {
      match_context = pcre2_match_context_create(nullptr);
      if (match_context == nullptr) throw std::bad_alloc();
      pcre2_jit_stack_assign(match_context, &thread_jit_stack, nullptr);
    }
    pcre2_set_match_limit(match_context, match_limit);
    return match_context;
  }
};

thread_local ThreadScratch t_scratch;

// PCRE2 asks for the JIT stack through the match context; this thread's is made on demand.
pcre2_jit_stack* thread_jit_stack(void*) {
  ThreadScratch& scratch = t_scratch;
  if (scratch.jit_stack == nullptr) {
    // On failure PCRE2 falls back to 32 KiB of machine stack.
    scratch.jit_stack = pcre2_jit_stack_create(kJitStackStartBytes, kJitStackMaxBytes, nullptr);
  }
  return scratch.jit_stack;
}

// ------------------------------------------------------------------ compiling

struct CompileFailure {
  int code;
  size_t offset;  // in the translated pattern
};

std::expected<pcre2_code*, CompileFailure> compile_code(const RegexCode& regex,
                                                        uint32_t extra_options) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) throw std::bad_alloc();
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.translated.data()),
                                   regex.translated.size(), regex.compile_options | extra_options,
                                   &error_code, &error_offset, context);
  pcre2_compile_context_free(context);
  if (code == nullptr) return std::unexpected(CompileFailure{error_code, error_offset});
  // A JIT failure (no JIT for this machine, or no memory for it) leaves the interpreter.
  if (regex.use_jit) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

bool has_jit_code(pcre2_code* code) {
  size_t jit_size = 0;
  return pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
}

// The code of a variant, compiling it on first use. The pattern compiled once already, so a
// failure here is PCRE2 running out of memory; it is reported as a match error.
std::expected<pcre2_code*, RegexError> code_for(const RegexCode& regex, Variant variant,
                                                size_t start) {
  if (variant != detail::kUnanchored) {
    std::call_once(regex.variant_once[variant], [&] {
      uint32_t options = variant == detail::kAnchored ? PCRE2_ANCHORED
                                                      : PCRE2_ANCHORED | PCRE2_ENDANCHORED;
      auto code = compile_code(regex, options);
      if (!code) return;
      regex.variants[variant] = *code;
      regex.has_jit[variant] = has_jit_code(*code);
    });
  }
  pcre2_code* code = regex.variants[variant];
  if (code == nullptr) {
    return std::unexpected(RegexError{RegexErrorKind::kMatch, PCRE2_ERROR_NOMEMORY, start,
                                      pcre2_error_text(PCRE2_ERROR_NOMEMORY)});
  }
  return code;
}

// ------------------------------------------------------------------ matching

std::expected<void, RegexError> check_start(std::string_view text, size_t start) {
  if (start > text.size()) {
    return std::unexpected(RegexError{
        RegexErrorKind::kArgument, 0, start,
        fmt::format("search start {} is past the end of the text ({} bytes)", start,
                    text.size())});
  }
  if (start < text.size() && is_continuation_byte(text[start])) {
    return std::unexpected(
        RegexError{RegexErrorKind::kArgument, 0, start,
                   fmt::format("search start {} is inside a UTF-8 sequence", start)});
  }
  return {};
}

// The match limit of one search: the pattern's limit plus kMatchLimitPerByte for every byte
// from the search start to the end of the text.
uint32_t match_limit_for(const RegexCode& regex, size_t remaining_bytes) {
  // limit = match_limit + kMatchLimitPerByte * remaining_bytes, saturating
  uint64_t limit =
      regex.match_limit + std::min<uint64_t>(remaining_bytes, UINT32_MAX) * kMatchLimitPerByte;
  return static_cast<uint32_t>(std::min<uint64_t>(limit, UINT32_MAX));
}

// One pcre2_match. On a match, fills `captures` (when given) and returns the whole match.
std::expected<std::optional<Match>, RegexError> run_match(const RegexCode& regex,
                                                          Variant variant, std::string_view text,
                                                          size_t start, Captures* captures) {
  if (auto checked = check_start(text, start); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto code = code_for(regex, variant, start);
  if (!code) return std::unexpected(std::move(code.error()));
  ThreadScratch& scratch = t_scratch;
  pcre2_match_data* data = scratch.data_for(regex.capture_count + 1);
  pcre2_match_context* context = scratch.context_for(match_limit_for(regex, text.size() - start));
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // pcre2_jit_match skips pcre2_match's option checks and dispatch: 8-12% more throughput
  // over the corpus with the split patterns, whose matches are a few bytes each.
  int rc = regex.has_jit[variant]
               ? pcre2_jit_match(*code, subject, text.size(), start, 0, data, context)
               : pcre2_match(*code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, data, context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    return std::unexpected(RegexError{RegexErrorKind::kMatch, rc, start, pcre2_error_text(rc)});
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  Match whole{ovector[0], ovector[1]};
  // \K inside a look-around could end a match before its start; PCRE2 forbids it by default.
  if (whole.begin > whole.end || whole.end > text.size()) {
    panic("regex match offsets out of order");
  }
  if (captures != nullptr) {
    captures->assign(regex.capture_count + 1, std::nullopt);
    // rc is one more than the highest group set (0 would mean the match data was too small,
    // which data_for rules out).
    size_t set_groups = std::min<size_t>(static_cast<size_t>(rc), captures->size());
    for (size_t i = 0; i < set_groups; ++i) {
      if (ovector[2 * i] != PCRE2_UNSET) (*captures)[i] = Match{ovector[2 * i], ovector[2 * i + 1]};
    }
  }
  return whole;
}

}  // namespace

// ------------------------------------------------------------------ Regex

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern,
                                                const RegexOptions& options) {
  auto translated = Translator(pattern).run();
  if (!translated) return std::unexpected(std::move(translated.error()));

  auto regex = std::make_shared<RegexCode>();
  regex->pattern = std::string(pattern);
  regex->translated = std::move(translated->text);
  // PCRE2_MATCH_INVALID_UTF makes bytes that are not UTF-8 safe to search (they never match)
  // instead of undefined; it cost nothing measurable on the corpus (within 3%, the noise).
  regex->compile_options =
      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
  if (options.is_caseless) regex->compile_options |= PCRE2_CASELESS;
  if (options.is_dot_all) regex->compile_options |= PCRE2_DOTALL;
  if (options.is_multiline) regex->compile_options |= PCRE2_MULTILINE;
  regex->use_jit = options.use_jit;

  auto code = compile_code(*regex, 0);
  if (!code) {
    const std::vector<size_t>& origin = translated->origin;
    size_t offset = origin[std::min(code.error().offset, origin.size() - 1)];
    return std::unexpected(
        compile_error(code.error().code, offset, pcre2_error_text(code.error().code)));
  }
  regex->variants[detail::kUnanchored] = *code;
  regex->has_jit[detail::kUnanchored] = has_jit_code(*code);
  pcre2_pattern_info(*code, PCRE2_INFO_CAPTURECOUNT, &regex->capture_count);

  regex->match_limit = options.match_limit;
  return Regex(std::move(regex));
}

std::string Regex::escape(std::string_view literal) {
  constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#";
  size_t special_count = 0;
  for (char c : literal) special_count += kSpecial.find(c) != std::string_view::npos;
  std::string out;
  out.reserve(literal.size() + special_count);
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::expected<std::optional<Match>, RegexError> Regex::find_at(std::string_view text,
                                                               size_t start) const {
  return run_match(*code_, detail::kUnanchored, text, start, nullptr);
}

std::expected<std::optional<Match>, RegexError> Regex::match_at(std::string_view text,
                                                                size_t pos) const {
  return run_match(*code_, detail::kAnchored, text, pos, nullptr);
}

std::expected<bool, RegexError> Regex::is_full_match(std::string_view text) const {
  auto found = run_match(*code_, detail::kFullyAnchored, text, 0, nullptr);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

std::expected<std::optional<Captures>, RegexError> Regex::captures_at(std::string_view text,
                                                                      size_t start,
                                                                      bool is_anchored) const {
  Captures captures;
  auto found = run_match(*code_, is_anchored ? detail::kAnchored : detail::kUnanchored, text,
                         start, &captures);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return captures;
}

// Every search of the loop is one JIT call: the thread's scratch and the code are looked up once
// per call, not once per match. The per-search match limit (the pattern's limit plus the
// per-byte allowance for the bytes after that search's start) and the start check stay as
// find_at has them. The scratch's match data is read again for every search, because the sink
// may run other patterns on this thread, which can replace it with a larger one. Measured on
// the Qwen3 split over the corpus: run_match and MatchCursor::next took 4.8% of an encode;
// with this loop the whole corpus encodes in 0.385 s instead of 0.410 s (best of 40 runs).
std::expected<void, RegexError> Regex::run_find_iter(std::string_view text, void* sink_context,
                                                     MatchSink sink) const {
  const RegexCode& regex = *code_;
  pcre2_code* code = regex.variants[detail::kUnanchored];
  const bool is_jit = regex.has_jit[detail::kUnanchored];
  const uint32_t pairs = regex.capture_count + 1;
  ThreadScratch& scratch = t_scratch;
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t next_start = 0;
  std::optional<size_t> last_match_end;
  while (next_start <= text.size()) {
    if (auto checked = check_start(text, next_start); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    pcre2_match_data* data = scratch.data_for(pairs);
    pcre2_match_context* context =
        scratch.context_for(match_limit_for(regex, text.size() - next_start));
    int rc = is_jit ? pcre2_jit_match(code, subject, text.size(), next_start, 0, data, context)
                    : pcre2_match(code, subject, text.size(), next_start, PCRE2_NO_UTF_CHECK,
                                  data, context);
    if (rc == PCRE2_ERROR_NOMATCH) return {};
    if (rc < 0) {
      return std::unexpected(
          RegexError{RegexErrorKind::kMatch, rc, next_start, pcre2_error_text(rc)});
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const Match match{ovector[0], ovector[1]};
    if (match.begin > match.end || match.end > text.size()) {
      panic("regex match offsets out of order");
    }
    if (match.is_empty()) {
      // As MatchCursor::next: step over one whole character; skip an empty match right at the
      // end of the previous match.
      next_start = match.end == text.size()
                       ? text.size() + 1
                       : std::min(text.size(),
                                  match.end + utf8_sequence_len(
                                                  static_cast<unsigned char>(text[match.end])));
      if (last_match_end == match.end) continue;
    } else {
      next_start = match.end;
    }
    last_match_end = match.end;
    sink(sink_context, match);
  }
  return {};
}

size_t Regex::capture_count() const { return code_->capture_count; }

std::optional<size_t> Regex::group_index(std::string_view name) const {
  std::string terminated(name);
  int number = pcre2_substring_number_from_name(code_->variants[detail::kUnanchored],
                                                reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
  if (number < 0) return std::nullopt;
  return static_cast<size_t>(number);
}

std::string_view Regex::pattern() const { return code_->pattern; }
std::string_view Regex::translated_pattern() const { return code_->translated; }
bool Regex::is_jit() const { return code_->has_jit[detail::kUnanchored]; }

// ------------------------------------------------------------------ MatchCursor

std::expected<std::optional<Match>, RegexError> MatchCursor::next() {
  while (!is_done_ && next_start_ <= text_.size()) {
    auto found = regex_->find_at(text_, next_start_);
    if (!found || !*found) {
      is_done_ = true;
      return found;
    }
    Match match = **found;
    if (match.is_empty()) {
      // Step over one whole character so the next search starts on a boundary; past the
      // end of the text the loop stops.
      next_start_ = match.end == text_.size()
                        ? text_.size() + 1
                        : std::min(text_.size(),
                                   match.end + utf8_sequence_len(
                                                   static_cast<unsigned char>(text_[match.end])));
      if (last_match_end_ == match.end) continue;
    } else {
      next_start_ = match.end;
    }
    last_match_end_ = match.end;
    return match;
  }
  return std::nullopt;
}

}  // namespace ossel
