// Base64 `data:` URIs: recognising one and finding its payload, shared by the audio tokenizer and
// the OpenAI-shaped message conversion.
#pragma once

#include <optional>
#include <string_view>

namespace ossel {

// The payload of a base64 `data:` URI, or nothing. `location` must begin with exactly "data:"
// (lower case) and contain a ","; of the ";"-separated fields before the first ",", the first
// (the media type, whatever it holds) is skipped and one of the others must equal "base64"
// ignoring ASCII case. The payload is everything after the first "," (possibly empty), a view
// into `location`; it is neither decoded nor checked. Cannot fail.
//   "data:;base64,QUJD" -> "QUJD"; "data:base64,QUJD" -> none; "data:text/plain,abc" -> none.
std::optional<std::string_view> split_data_uri(std::string_view location);

}  // namespace ossel
