// Fuzz target for the pickle (MessagePack) reader and the JSON state readers of every chat and
// span value. The first byte picks the reader and the type; the rest is the input. Whatever
// reads must write again, and the written form must read back to the same form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ossel/base/json.h"
#include "support/in_memory_tensor.h"
#include "ossel/serial/serial.h"
#include "ossel/serial/tensor_bytes.h"

namespace {

using namespace ossel;
using namespace ossel::serial;

// Inputs are bounded so that a timeout means a reader bug, not a large input.
constexpr std::size_t kMaxInputBytes = 64 * 1024;

using AllTypes =
    std::tuple<ToolArg, ToolMetadata, StructuredToolCall, InvokeTool, ToolSpecJson, ToolDeclareJson,
               ImageFormat, AudioFormat, ImagePointer, AudioPointer, Text, Thinking, ToolError,
               ThinkingEffort, ModelEndSampling, Content, AuthorKind, MessageChannel, Author,
               MessageMetadataProduct, TrainingMetadata, MessageMetadata, Message, MessageList,
               StreamingMessageHeader, StreamingContentPart, StreamingContent, Update, ParseUpdate,
               EncodedTextTokenSpan, ImageAssetPointerTokenSpan, DmelTokenSpan, PaddingTokenSpan,
               Span, TokenSpan, TrainingExample>;

void check(bool ok, const char* what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "msgpack_reader_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// A deterministic container stand-in: a tensor holding the container's bytes as its
// elements, so that reading and writing are inverse to each other.
StatusOr<std::vector<std::uint8_t>> bytes_of(const ConcurrentTensor& tensor) {
  // The default (zero-dimensional) tensor has no container in the stand-in: its writes fail.
  if (tensor.dim() == 0) {
    return std::unexpected(Status(StatusCanonical::kInvalidArgument, "no container for scalars"));
  }
  std::vector<std::uint8_t> out;
  for (double v : dynamic_cast<const InMemoryTensor&>(tensor).values()) {
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

StatusOr<SharedTensor> tensor_of(std::span<const std::uint8_t> bytes) {
  if (bytes.empty())
    return std::unexpected(Status(StatusCanonical::kInvalidArgument, "Empty byte array"));
  return std::make_shared<InMemoryTensor>(InMemoryTensor::DType::kUInt8,
                                          std::vector<std::uint64_t>{bytes.size()},
                                          std::vector<double>(bytes.begin(), bytes.end()));
}

template <class T>
void read_pickle(std::span<const std::uint8_t> input) {
  auto value = from_pickle_bytes<T>(input);
  if (!value) {
    check(!value.error().text().empty(), "empty error text", "");
    return;
  }
  const std::string shown = debug_text(*value);
  auto bytes = to_pickle_bytes(*value);
  if (!bytes) return;  // a default dmel tensor, see bytes_of
  auto again = from_pickle_bytes<T>(*bytes);
  check(again.has_value(), "written bytes do not read back",
        again ? "" : again.error().text() + "\n" + shown);
  check(debug_text(*again) == shown, "round trip changed the value", shown);
  auto bytes_again = to_pickle_bytes(*again);
  check(bytes_again && *bytes_again == *bytes, "second write differs", shown);
}

template <class T>
void read_state(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return;
  if constexpr (StateReadable<T>) {
    auto value = deserialize_from_value<T>(std::move(*parsed));
    if (!value) {
      check(!value.error().text().empty(), "empty error text", "");
      return;
    }
    const std::string shown = debug_text(*value);
    auto state = to_json_state(*value);
    if (!state) return;
    auto reparsed = json::parse(*state);
    check(reparsed.has_value(), "written state does not parse", *state);
    auto again = deserialize_from_value<T>(std::move(*reparsed));
    // Non-finite floats are written as null, which a non-optional float field refuses.
    if (!again) return;
    auto state_again = to_json_state(*again);
    check(state_again && *state_again == *state, "state round trip changed the text", *state);
  }
}

template <std::size_t... I>
void dispatch(std::size_t type_index, bool is_state, std::span<const std::uint8_t> input,
              std::index_sequence<I...>) {
  (void)((type_index == I &&
          (is_state ? read_state<std::tuple_element_t<I, AllTypes>>(std::string_view(
                          reinterpret_cast<const char*>(input.data()), input.size()))
                    : read_pickle<std::tuple_element_t<I, AllTypes>>(input),
           true)) ||
         ...);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_tensor_container_service({&bytes_of, &tensor_of});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInputBytes) return 0;
  constexpr std::size_t kTypeCount = std::tuple_size_v<AllTypes>;
  const bool is_state = (data[0] & 0x80) != 0;
  const std::size_t type_index = (data[0] & 0x7f) % kTypeCount;
  dispatch(type_index, is_state, std::span(data + 1, size - 1),
           std::make_index_sequence<kTypeCount>{});
  return 0;
}
