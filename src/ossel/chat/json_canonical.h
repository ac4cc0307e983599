// Canonical member order for JSON values written into prompts.
#pragma once

#include "ossel/base/json.h"

namespace ossel {

// `value` rebuilt so that every object, at every depth (inside arrays too), lists its members
// sorted by key in ascending byte order (a key before any longer key it begins); arrays keep
// their element order and scalars, numbers included, are returned as they are. Never fails.
json::Value canonicalize_json_value(json::Value value);

}  // namespace ossel
