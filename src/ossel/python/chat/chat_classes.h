// Class traits of the chat data classes of ossel_renderers.chat, for the registration table
// and for other classes whose fields hold these values.
#pragma once

#include <string_view>

#include "ossel/chat/content.h"
#include "ossel/chat/tool.h"
#include "ossel/python/core/class_converter.h"
#include "ossel/python/core/data_class.h"

namespace ossel::python {

// The classes of one text field: Text, Thinking and ToolError, one template under three names.
// Their pickle bytes and JSON states are the same for the same text.
template <class V>
struct TextItemNames;
template <>
struct TextItemNames<Text> {
  static constexpr const char* kQualifiedName = "ossel_renderers.chat.Text";
  static constexpr const char* kDoc =
      "Text(text)\n--\n\n"
      "Message content: plain text.";
};
template <>
struct TextItemNames<Thinking> {
  static constexpr const char* kQualifiedName = "ossel_renderers.chat.Thinking";
  static constexpr const char* kDoc =
      "Thinking(text)\n--\n\n"
      "Message content: the model's reasoning text (rendered in the format's think block).";
};
template <>
struct TextItemNames<ToolError> {
  static constexpr const char* kQualifiedName = "ossel_renderers.chat.ToolError";
  static constexpr const char* kDoc =
      "ToolError(text)\n--\n\n"
      "Message content: the error text of a failed tool call.";
};

template <class V>
struct TextItemClass {
  using Value = V;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = TextItemNames<V>::kQualifiedName;
  static constexpr std::string_view kName =
      std::string_view(TextItemNames<V>::kQualifiedName).substr(sizeof("ossel_renderers.chat"));
  using Fields = FieldList<Field<"text", &V::text>>;
  static ClassDef def;
};
using TextClass = TextItemClass<Text>;
using ThinkingClass = TextItemClass<Thinking>;
using ToolErrorClass = TextItemClass<ToolError>;
template <>
struct ClassOf<Text> {
  using type = TextClass;
};
template <>
struct ClassOf<Thinking> {
  using type = ThinkingClass;
};
template <>
struct ClassOf<ToolError> {
  using type = ToolErrorClass;
};

// The classes of a name and value pair: ToolArg and ToolMetadata, one template under two names.
template <class V>
struct ToolPairNames;
template <>
struct ToolPairNames<ToolArg> {
  static constexpr const char* kQualifiedName = "ossel_renderers.chat.ToolArg";
  static constexpr const char* kDoc =
      "ToolArg(name, value)\n--\n\n"
      "One argument of a structured tool call: its name and its value as JSON text.";
};
template <>
struct ToolPairNames<ToolMetadata> {
  static constexpr const char* kQualifiedName = "ossel_renderers.chat.ToolMetadata";
  static constexpr const char* kDoc =
      "ToolMetadata(name, value)\n--\n\n"
      "One metadata entry of a structured tool call: a name and a text value.";
};

template <class V>
struct ToolPairClass {
  using Value = V;
  using Base = void;
  static constexpr bool kThreadBound = false;
  static constexpr const char* kBackingName = ToolPairNames<V>::kQualifiedName;
  static constexpr std::string_view kName =
      std::string_view(ToolPairNames<V>::kQualifiedName).substr(sizeof("ossel_renderers.chat"));
  using Fields = FieldList<Field<"name", &V::name>, Field<"value", &V::value>>;
  static ClassDef def;
};
using ToolArgClass = ToolPairClass<ToolArg>;
using ToolMetadataClass = ToolPairClass<ToolMetadata>;
template <>
struct ClassOf<ToolArg> {
  using type = ToolArgClass;
};
template <>
struct ClassOf<ToolMetadata> {
  using type = ToolMetadataClass;
};

}  // namespace ossel::python
