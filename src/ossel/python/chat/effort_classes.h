// Class traits of the two smallest content items of ossel_renderers.chat: ThinkingEffort (an
// effort in thousandths) and ModelEndSampling (the end of a sampled model turn, no fields).
#pragma once

#include <string_view>

#include "ossel/chat/content.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"

namespace ossel::python {

struct ThinkingEffortClass {
  using Value = ThinkingEffort;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.ThinkingEffort";
  static constexpr std::string_view kName = "ThinkingEffort";
  using Fields = FieldList<Field<"millieffort", &ThinkingEffort::millieffort>>;
  static ClassDef def;
};
template <>
struct ClassOf<ThinkingEffort> {
  using type = ThinkingEffortClass;
};

struct ModelEndSamplingClass {
  using Value = ModelEndSampling;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.ModelEndSampling";
  static constexpr std::string_view kName = "ModelEndSampling";
  using Fields = FieldList<>;
  static ClassDef def;
};
template <>
struct ClassOf<ModelEndSampling> {
  using type = ModelEndSamplingClass;
};

}  // namespace ossel::python
