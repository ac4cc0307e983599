// Class traits of the message metadata classes of ossel_renderers.chat: MessageMetadata and
// its parts MessageMetadataProduct and TrainingMetadata, held by value inside a Message.
#pragma once

#include <string_view>

#include "ossel/chat/message.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"

namespace ossel::python {

// Traits read by the data-class machinery: Value is the C++ type held, Fields pairs each Python
// attribute name with the member it reads and writes, and def is the class definition built in
// metadata_classes.cc.
struct MessageMetadataProductClass {
  using Value = MessageMetadataProduct;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.MessageMetadataProduct";
  static constexpr std::string_view kName = "MessageMetadataProduct";
  using Fields = FieldList<Field<"message_id", &MessageMetadataProduct::message_id>>;
  // Zero, consistent with the signature in the class docstring, where message_id defaults to None.
  static constexpr std::size_t kRequired = 0;
  static ClassDef def;
};
// Maps the value type back to its traits, so a MessageMetadataProduct held inside MessageMetadata
// can be looked up by type.
template <>
struct ClassOf<MessageMetadataProduct> {
  using type = MessageMetadataProductClass;
};

// Declares no kRequired, unlike the other two traits here; its docstring lists weight and
// is_synthetic without defaults.
struct TrainingMetadataClass {
  using Value = TrainingMetadata;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.TrainingMetadata";
  static constexpr std::string_view kName = "TrainingMetadata";
  using Fields = FieldList<Field<"weight", &TrainingMetadata::weight>,
                           Field<"is_synthetic", &TrainingMetadata::is_synthetic>>;
  static ClassDef def;
};
template <>
struct ClassOf<TrainingMetadata> {
  using type = TrainingMetadataClass;
};

// The order of Fields matches the argument order of the docstring signature.
struct MessageMetadataClass {
  using Value = MessageMetadata;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = "ossel_renderers.chat.MessageMetadata";
  static constexpr std::string_view kName = "MessageMetadata";
  using Fields =
      FieldList<Field<"product_metadata", &MessageMetadata::product_metadata>,
                Field<"training_metadata", &MessageMetadata::training_metadata>,
                Field<"tool_call_id", &MessageMetadata::tool_call_id>,
                Field<"tool_call_duration_seconds", &MessageMetadata::tool_call_duration_seconds>>;
  // Zero: each of the four constructor arguments defaults to None in the docstring signature.
  static constexpr std::size_t kRequired = 0;
  static ClassDef def;
};
template <>
struct ClassOf<MessageMetadata> {
  using type = MessageMetadataClass;
};

}  // namespace ossel::python
