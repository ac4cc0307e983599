// Out-of-line helpers of the data-class persistence members.
#include "ossel/python/core/data_class_persist.h"

namespace ossel::python::detail {

std::string debug_name_list(const std::vector<std::string_view>& names) {
  // Keys come from the caller's state text: each is echoed up to this many bytes and the list
  // up to this many names, so that an adversarial state cannot blow up the message.
  constexpr std::size_t kMaxNameBytes = 1024;
  constexpr std::size_t kMaxNames = 64;
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    if (i == kMaxNames) {
      out += "...";
      break;
    }
    std::string_view name = bounded_utf8(names[i], kMaxNameBytes);
    debug_text::append_quoted(out, name);
    if (name.size() < names[i].size()) out.insert(out.size() - 1, "...");
  }
  out += "]";
  return out;
}

}  // namespace ossel::python::detail
