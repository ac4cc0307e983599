// Small text helpers of the tokenizer interface: lossy UTF-8 conversion (each maximal invalid
// subsequence becomes U+FFFD) and the quoted debug form of a text.
#pragma once

#include <string>
#include <string_view>

namespace ossel::detail {

// `bytes` as UTF-8, with every maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends `text` in double quotes with \" \\ \n \r \t \0 escaped and other control
// characters written as \u{XX}.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace ossel::detail
