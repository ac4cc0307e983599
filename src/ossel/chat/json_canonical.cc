// Recursive key sorting of JSON values.
#include "ossel/chat/json_canonical.h"

namespace ossel {

json::Value canonicalize_json_value(json::Value value) {
  // The reader bounds nesting, so the recursion depth is bounded as well.
  if (json::Array* array = value.as_array()) {
    for (json::Value& element : *array) element = canonicalize_json_value(std::move(element));
  } else if (json::Object* object = value.as_object()) {
    object->sort_by_key();
    for (std::size_t i = 0; i < object->size(); ++i) {
      json::Value& member = object->value_at(i);
      member = canonicalize_json_value(std::move(member));
    }
  }
  return value;
}

}  // namespace ossel
