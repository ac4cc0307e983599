// Base64 data: URI recognition: which locations have a payload, and which text it is.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "ossel/media/data_uri.h"

namespace ossel {
namespace {

TEST(SplitDataUri, location__payload) {
  struct Case {
    std::string_view location;
    std::optional<std::string_view> payload;
  };
  const Case cases[] = {
      {"data:audio/wav;base64,UklGRg==", "UklGRg=="},
      {"data:;base64,QUJD", "QUJD"},
      {"data:audio/wav;BaSe64,QUJD", "QUJD"},
      {"data:audio/wav;rate=16000;base64,QUJD", "QUJD"},
      {"data:audio/wav;base64;x=1,QUJD", "QUJD"},
      {"data:audio/wav;base64,", ""},
      {"data:audio/wav;base64,a,b,c", "a,b,c"},
      {"data:audio/wav;base64, not decoded ", " not decoded "},
      {"data:x;y;base64,;base64,Q", ";base64,Q"},
      // Not base64 data URIs.
      {"data:base64,QUJD", std::nullopt},  // base64 stands in the media-type place
      {"data:text/plain,abc", std::nullopt},
      {"data:audio/wav,AAAA", std::nullopt},
      {"data:;base64", std::nullopt},  // no comma
      {"data:audio/wav;base64x,QUJD", std::nullopt},
      {"data:audio/wav; base64,QUJD", std::nullopt},
      {"DATA:audio/wav;base64,QUJD", std::nullopt},
      {"Data:;base64,QUJD", std::nullopt},
      {"data", std::nullopt},
      {"", std::nullopt},
      {"/tmp/data:;base64,QUJD", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(split_data_uri(c.location), c.payload);
  }
}

}  // namespace
}  // namespace ossel
