// Shows how a tool schema is written into a prompt: read as JSON (member order kept), written
// canonically, then re-spaced the way Python's json module spaces its output.
#include <cstdio>
#include <string>

#include "ossel/base/json.h"
#include "ossel/base/stable_json.h"

int main() {
  const std::string schema = R"({
    "name": "get_weather",
    "description": "Current weather for a city, in \u00b0C",
    "parameters": {"type": "object",
                   "properties": {"city": {"type": "string"}, "days": {"type": "integer",
                                  "maximum": 1e16, "default": 1.0}},
                   "required": ["city"]}
  })";
  auto value = ossel::json::parse(schema);
  if (!value) {
    std::fprintf(stderr, "schema: %s\n", value.error().text().c_str());
    return 1;
  }
  std::string compact = ossel::stable_json::to_string(*value);
  std::printf("canonical:  %s\n", compact.c_str());
  std::printf("in prompts: %s\n", ossel::stable_json::pythonize_json_separators(compact).c_str());
  return 0;
}
