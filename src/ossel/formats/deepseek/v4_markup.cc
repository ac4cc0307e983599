// The DSML markup texts built from a tag set's rules.
#include "ossel/formats/deepseek/v4_markup.h"

namespace ossel::deepseek {
namespace {

// Joins before, the DSML prefix, the tag name and after, with the buffer reserved to the exact
// length; for example ("</", " parameter", ">") gives "</", the prefix, then " parameter>".
std::string marker(std::string_view before, std::string_view tag, std::string_view after) {
  std::string out;
  out.reserve(before.size() + kDsmlPrefix.size() + tag.size() + after.size());
  out.append(before).append(kDsmlPrefix).append(tag).append(after);
  return out;
}

// A write_dsml_block sink that writes the prefix out as its 10 bytes rather than a special token,
// so the block comes back as plain text.
struct TextSink {
  std::string out;
  void prefix() { out.append(kDsmlPrefix); }
  void text(std::string_view piece) { out.append(piece); }
};

}  // namespace

// Each marker is a piece that write_dsml_block emits; the invoke and parameter openers leave out
// the leading newline, so they match the first call or argument as well as the later ones.
DsmlMarkers DsmlMarkers::of(const V4Rules& rules) {
  return DsmlMarkers{
      .tool_calls_open = marker("\n\n<", rules.calls_tag, ">\n"),
      .tool_calls_close = marker("\n</", rules.calls_tag, ">"),
      .invoke_open = marker("<", rules.invoke_tag, " name=\""),
      .invoke_close = marker("\n</", rules.invoke_tag, ">"),
      .parameter_open = marker("<", rules.parameter_tag, " name=\""),
      .parameter_close = marker("</", rules.parameter_tag, ">"),
  };
}

std::string dsml_calls_opener(const V4Rules& rules) { return marker("<", rules.calls_tag, ""); }

std::string dsml_block_text(const V4Rules& rules, std::span<const DsmlCall> calls) {
  TextSink sink;
  write_dsml_block(rules, calls, sink);
  return std::move(sink.out);
}

std::string dsml_string_value(std::string_view raw) { return json::quote(raw); }

}  // namespace ossel::deepseek
