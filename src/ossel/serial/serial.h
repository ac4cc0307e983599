// Persisted forms of every chat and span value: the MessagePack pickle bytes, the compact JSON
// state, the readers of both, and the one-line debug text behind the Python reprs.
//
// Field order is declaration order in every form. Writers write every field (absent optionals
// as nil / null, unit enumerations as their variant name, payload unions as a one-entry map
// from the variant name to the payload). Readers are lenient: a structure may come as a map
// or a positional array, unknown keys are skipped, and fields the input does not give keep
// the type's default value; only the kinds of fields are checked, never the rules of the
// Python constructors. Shared sub-values (a message's content, a text span's ids, a dmel
// tensor) are written as the values they hold and read into new holders of their own.
//
// Equality by value is each type's own operator==. All functions are reentrant; they run on
// the calling thread and keep no state (the tensor container service aside, see
// tensor_bytes.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/chat/content.h"
#include "ossel/chat/message.h"
#include "ossel/chat/span.h"
#include "ossel/chat/tool.h"
#include "ossel/chat/update.h"
#include "ossel/media/media_pointer.h"
#include "ossel/serial/errors.h"
#include "ossel/serial/json_state.h"
#include "ossel/serial/msgpack.h"
#include "ossel/serial/parse_update.h"

namespace ossel::serial {

template <class T, class... Ts>
inline constexpr bool kIsOneOf = (std::is_same_v<T, Ts> || ...);

// The values with persisted forms and a debug text.
template <class T>
concept Serializable =
    kIsOneOf<T, ToolArg, ToolMetadata, StructuredToolCall, InvokeTool, ToolSpecJson,
             ToolDeclareJson, ImageFormat, AudioFormat, ImagePointer, AudioPointer, Text, Thinking,
             ToolError, ThinkingEffort, ModelEndSampling, Content, AuthorKind, MessageChannel,
             Author, MessageMetadataProduct, TrainingMetadata, MessageMetadata, Message,
             MessageList, StreamingMessageHeader, StreamingContentPart, StreamingContent, Update,
             ParseUpdate, EncodedTextTokenSpan, ImageAssetPointerTokenSpan, DmelTokenSpan,
             PaddingTokenSpan, Span, TokenSpan, TrainingExample>;

// The values that are read from a parsed JSON value on their own (the types that occur inside
// another value). The Python classes of the others restore their JSON state field by field.
template <class T>
concept StateReadable =
    Serializable<T> &&
    !kIsOneOf<T, StructuredToolCall, MessageList, TrainingExample, ParseUpdate,
              StreamingMessageHeader, StreamingContent, Update, StreamingContentPart>;

// ---- one value at a time

// Appends the value's MessagePack form. Fails only when a dmel tensor cannot give its bytes
// ("failed to serialize tensor: ...") or a length exceeds the format's 32-bit limit.
template <Serializable T>
EncodeResult serialize_msgpack(const T& value, msgpack::Encoder& encoder);

// Reads one value at the decoder's position; nothing of a failed read survives.
template <Serializable T>
DecodeResult<T> deserialize_msgpack(msgpack::Decoder& decoder);

// Appends the value's compact JSON text. Fails only when a dmel tensor cannot give its bytes.
template <Serializable T>
StateResult<void> serialize_json(const T& value, std::string& out);

// Reads a value from a parsed JSON value, which it takes over.
template <StateReadable T>
StateResult<T> deserialize_from_value(json::Value value);

// The one-line debug text: "Name { field: value, ... }", "Variant(payload)", variant names,
// Some(..) / None, [..] lists, quoted texts and the debug float forms.
template <Serializable T>
void append_debug_text(std::string& out, const T& value);
template <Serializable T>
std::string debug_text(const T& value) {
  std::string out;
  append_debug_text(out, value);
  return out;
}

// The debug text of a value that an error message echoes: cut to kMaxEchoedBytes at a character
// boundary, "..." marking a cut, so that an inline image or audio payload (a data URI of
// megabytes) does not become the message.
template <Serializable T>
std::string echoed_debug_text(const T& value) {
  return detail::bounded_echo(debug_text(value));
}

// ---- whole pickles and states

// The pickle bytes of a value: a new encoder, the value, the whole buffer. A buffer that
// cannot grow gives the write-failure error.
template <Serializable T>
std::expected<std::vector<std::uint8_t>, PickleEncodeError> to_pickle_bytes(const T& value);

// Reads one value from the start of `bytes` with a fresh decoder (nesting budget 1024); bytes
// after the value are ignored.
template <Serializable T>
DecodeResult<T> from_pickle_bytes(std::span<const std::uint8_t> bytes);

// The JSON state text of a value.
template <Serializable T>
StateResult<std::string> to_json_state(const T& value);

// ---- field readers of the Python classes' state restorers

StateResult<std::vector<ToolArg>> deserialize_tool_arg_vec_from_value(json::Value value);
StateResult<std::vector<ToolMetadata>> deserialize_tool_metadata_vec_from_value(json::Value value);
StateResult<std::vector<ToolSpecJson>> deserialize_tool_spec_vec_from_value(json::Value value);
StateResult<std::optional<MessageChannel>> deserialize_option_message_channel_from_value(
    json::Value value);
StateResult<std::optional<MessageMetadata>> deserialize_option_message_metadata_from_value(
    json::Value value);
StateResult<std::vector<Message>> deserialize_message_vec_from_value(json::Value value);
// An array of unsigned 32-bit integers in a new shared list.
StateResult<SharedTokenList> deserialize_token_list_from_value(json::Value value);
StateResult<std::vector<TokenSpan>> deserialize_token_span_vec_from_value(json::Value value);

// ---- the dmel field of DmelTokenSpan

// The tensor's container bytes as one bin, or "failed to serialize tensor: <status>".
EncodeResult serialize_dmel_msgpack(const ConcurrentTensor& tensor, msgpack::Encoder& encoder);
// The container bytes as an array of numbers 0..255, or the same error.
StateResult<void> serialize_dmel_json(const ConcurrentTensor& tensor, std::string& out);
// A new tensor from a bin, an array of integers 0..255 or a str that is not UTF-8; bytes the
// tensor service refuses give "failed to deserialize tensor: <status>".
DecodeResult<SharedTensor> deserialize_dmel_msgpack(msgpack::Decoder& decoder);
// A new tensor from an array of integers 0..255.
StateResult<SharedTensor> deserialize_dmel_from_value(json::Value value);

}  // namespace ossel::serial
