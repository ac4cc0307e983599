// Persisted forms of the tool values.
#include "ossel/serial/detail/api.h"
#include "ossel/serial/detail/tool_tables.h"

namespace ossel::serial {

// Instantiates the serial.h templates for the six tool types.
OSSEL_SERIAL_INSTANTIATE(ToolArg);
OSSEL_SERIAL_INSTANTIATE(ToolMetadata);
OSSEL_SERIAL_INSTANTIATE(StructuredToolCall);
OSSEL_SERIAL_INSTANTIATE(InvokeTool);
OSSEL_SERIAL_INSTANTIATE(ToolSpecJson);
OSSEL_SERIAL_INSTANTIATE(ToolDeclareJson);
// StructuredToolCall has no state reader because it is excluded from StateReadable. Its Python
// class restores its JSON state field by field, using readers like the list readers below.
OSSEL_SERIAL_INSTANTIATE_STATE_READER(ToolArg);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(ToolMetadata);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(InvokeTool);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(ToolSpecJson);
OSSEL_SERIAL_INSTANTIATE_STATE_READER(ToolDeclareJson);

// Reads a JSON array with each element read as a ToolArg record. The first element that fails
// makes the whole read fail.
StateResult<std::vector<ToolArg>> deserialize_tool_arg_vec_from_value(json::Value value) {
  return detail::ListCodec<detail::RecordCodec<ToolArg>>::read_json(std::move(value));
}

StateResult<std::vector<ToolMetadata>> deserialize_tool_metadata_vec_from_value(json::Value value) {
  return detail::ListCodec<detail::RecordCodec<ToolMetadata>>::read_json(std::move(value));
}

StateResult<std::vector<ToolSpecJson>> deserialize_tool_spec_vec_from_value(json::Value value) {
  return detail::ListCodec<detail::RecordCodec<ToolSpecJson>>::read_json(std::move(value));
}

}  // namespace ossel::serial
