// Fuzz target for the JSON reader: arbitrary bytes must parse or fail cleanly, and whatever
// parses must survive writing and reading again unchanged, through the compact writer, the
// canonical writer and the re-spacer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/base/stable_json.h"

namespace {

// Inputs are bounded so that a timeout means a reader bug, not a large input.
constexpr std::size_t kMaxInputBytes = 64 * 1024;

void check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  std::fprintf(stderr, "json_reader_fuzz: %s\ninput: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

void check_round_trip(const ossel::json::Value& value, const std::string& written,
                      const char* what) {
  const auto back = ossel::json::parse(written);
  check(back.has_value(), what, written);
  check(*back == value, what, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInputBytes) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<ossel::json::RepeatedKey> repeated;
  const auto value = ossel::json::parse(text, {.repeated_keys = &repeated});

  // The re-spacer takes any text.
  (void)ossel::stable_json::pythonize_json_separators(text);

  if (!value) {
    const ossel::json::Error& e = value.error();
    check(e.offset <= size && e.line >= 1 && !e.message.empty(), "error position", text);
    check(e.is_eof() == (e.offset == size && e.message.starts_with("EOF while parsing")),
          "EOF classification", text);
    return 0;
  }
  // A reported object is still in place unless a key enclosing it was itself repeated later
  // (the later value replaced it).
  for (const auto& r : repeated) {
    bool is_replaced = false;
    for (const auto& enclosing : repeated) {
      const std::string member = enclosing.object_pointer + "/" + pointer_token(enclosing.key);
      is_replaced |= r.object_pointer == member || r.object_pointer.starts_with(member + "/");
    }
    if (is_replaced) continue;
    const ossel::json::Value* object = value->pointer(r.object_pointer);
    check(object != nullptr && object->is_object() && object->find(r.key) != nullptr,
          "repeated key pointer", text);
  }

  const std::string compact = ossel::json::to_string(*value);
  check_round_trip(*value, compact, "compact round trip");
  check(ossel::json::to_string(*ossel::json::parse(compact)) == compact, "compact stable", text);

  const std::string canonical = ossel::stable_json::to_string(*value);
  check_round_trip(*value, canonical, "canonical round trip");
  const std::string spaced = ossel::stable_json::pythonize_json_separators(canonical);
  check_round_trip(*value, spaced, "re-spaced round trip");
  check(ossel::stable_json::pythonize_json_separators(spaced) == spaced, "re-spacing idempotent",
        spaced);

  const auto prefix = ossel::json::parse_prefix(text);
  check(prefix.has_value() && prefix->value == *value, "prefix read", text);
  return 0;
}
