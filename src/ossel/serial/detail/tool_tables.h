// Field tables of the tool values: tool calls, their arguments and metadata, and tool
// declarations. ToolArg and ToolMetadata share one layout, so each writes the bytes and text
// of the other; `parameters` of a declared tool is schema text carried as a plain string.
#pragma once

#include "ossel/chat/tool.h"
#include "ossel/serial/detail/codec.h"

namespace ossel::serial::detail {

template <>
struct RecordTraits<ToolArg> {
  static constexpr std::string_view kName = "ToolArg";
  static constexpr auto kFields = std::tuple{
      field<TextCodec>("name", &ToolArg::name),
      field<TextCodec>("value", &ToolArg::value),
  };
};

template <>
struct RecordTraits<ToolMetadata> {
  static constexpr std::string_view kName = "ToolMetadata";
  static constexpr auto kFields = std::tuple{
      field<TextCodec>("name", &ToolMetadata::name),
      field<TextCodec>("value", &ToolMetadata::value),
  };
};

template <>
struct RecordTraits<StructuredToolCall> {
  static constexpr std::string_view kName = "StructuredToolCall";
  static constexpr auto kFields = std::tuple{
      field<TextCodec>("name", &StructuredToolCall::name),
      field<ListCodec<RecordCodec<ToolArg>>>("args", &StructuredToolCall::args),
      field<ListCodec<RecordCodec<ToolMetadata>>>("metadata", &StructuredToolCall::metadata),
      field<OptionCodec<TextCodec>>("tool_call_id", &StructuredToolCall::tool_call_id),
  };
};

// Read back as built: the tool-call rules (raw text excludes structure, a structured name is
// not empty, argument names are distinct) belong to construction, not to stored data.
template <>
struct RecordTraits<InvokeTool> {
  static constexpr std::string_view kName = "InvokeTool";
  static constexpr auto kFields = std::tuple{
      field<TextCodec>("name", &InvokeTool::name),
      field<ListCodec<RecordCodec<ToolArg>>>("args", &InvokeTool::args),
      field<ListCodec<RecordCodec<ToolMetadata>>>("metadata", &InvokeTool::metadata),
      field<OptionCodec<TextCodec>>("tool_call_id", &InvokeTool::tool_call_id),
      field<OptionCodec<TextCodec>>("text", &InvokeTool::text),
      field<BoolCodec>("headerless", &InvokeTool::headerless),
  };
};

template <>
struct RecordTraits<ToolSpecJson> {
  static constexpr std::string_view kName = "ToolSpecJson";
  static constexpr auto kFields = std::tuple{
      field<TextCodec>("type_name", &ToolSpecJson::type_name),
      field<TextCodec>("name", &ToolSpecJson::name),
      field<TextCodec>("description", &ToolSpecJson::description),
      field<TextCodec>("parameters", &ToolSpecJson::parameters),
  };
};

template <>
struct RecordTraits<ToolDeclareJson> {
  static constexpr std::string_view kName = "ToolDeclareJson";
  static constexpr auto kFields = std::tuple{
      field<ListCodec<RecordCodec<ToolSpecJson>>>("tool_specs", &ToolDeclareJson::tool_specs),
  };
};

}  // namespace ossel::serial::detail
