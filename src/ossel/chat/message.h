// Messages: author, channel, metadata and one shared content item; the conversation list; the
// end-of-turn message; and the per-message loss weights used by training-example assembly.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ossel/chat/content.h"

namespace ossel {

// Who wrote a message; the values are the stable ids of pickles and Python.
enum class AuthorKind : std::uint8_t { kUser = 0, kModel = 1, kTool = 2, kSystem = 3 };
inline constexpr std::array<std::string_view, 4> kAuthorKindNames = {"User", "Model", "Tool",
                                                                     "System"};

// A message channel; the values are the stable ids of pickles and Python.
enum class MessageChannel : std::uint8_t {
  kMain = 0,
  kAnalysis = 1,
  kFinal = 2,
  kCommentary = 3,
  kToolArtifact = 4,
};
inline constexpr std::array<std::string_view, 5> kMessageChannelNames = {
    "Main", "Analysis", "Final", "Commentary", "ToolArtifact"};

// The variant name ("User", "Main", ...). An out-of-range value gives "?".
std::string_view author_kind_name(AuthorKind kind);
std::string_view message_channel_name(MessageChannel channel);

struct Author {
  AuthorKind kind = AuthorKind::kUser;
  std::optional<std::string> name;

  friend bool operator==(const Author&, const Author&) = default;
};

struct MessageMetadataProduct {
  std::optional<std::uint64_t> message_id;

  friend bool operator==(const MessageMetadataProduct&, const MessageMetadataProduct&) = default;
};

// Training metadata; floats compare by IEEE rules (NaN unequal to itself, 0.0 == -0.0).
struct TrainingMetadata {
  double weight = 0.0;
  bool is_synthetic = false;

  friend bool operator==(const TrainingMetadata&, const TrainingMetadata&) = default;
};

struct MessageMetadata {
  std::optional<MessageMetadataProduct> product_metadata;
  std::optional<TrainingMetadata> training_metadata;
  std::optional<std::string> tool_call_id;
  std::optional<double> tool_call_duration_seconds;

  friend bool operator==(const MessageMetadata&, const MessageMetadata&) = default;
};

// One conversation message. `channel` and `channel_enum` are independent. The content is
// shared with every copy of the message (see SharedContent).
struct Message {
  Author author;
  std::string channel;
  std::optional<MessageChannel> channel_enum;
  std::optional<MessageMetadata> message_metadata;
  SharedContent content;

  friend bool operator==(const Message&, const Message&) = default;
};

// A conversation, in order.
struct MessageList {
  std::vector<Message> messages;

  friend bool operator==(const MessageList&, const MessageList&) = default;
};

// The message that closes a sampled model turn: author Model without a name, channel "main",
// channel_enum Main, content ModelEndSampling in a new holder. With `synthetic` false it has
// no metadata; with true its metadata holds only training_metadata {weight 0.0, is_synthetic
// true}, so it is never trained on.
Message end_sampling_message(bool synthetic);

// A message a response parser completes: author Model without a name, channel `channel` (the
// empty text unless the format names one), channel_enum Main, no metadata, `content` in a new
// holder.
Message model_message(Content content, std::string channel = {});

// The system message that sets the thinking effort from a fraction `effort` in [0, 1] (both
// bounds included, -0.0 too): author System without a name, channel "", channel_enum Main,
// metadata holding only training_metadata {weight 0.0, is_synthetic false}, content
// ThinkingEffort with millieffort = effort * 1000 (the double product) rounded half to even,
// 0 to 1000. Any other value, NaN and infinities included, gives the text "thinking effort
// must be a finite number in [0, 1], got {}" with the value in its plain form (2, 1.5, NaN).
std::expected<Message, std::string> thinking_effort_message(double effort);

// The loss weight of a message: 1.0 without training metadata, else its weight rounded to a
// 32-bit float (zero, negative and NaN weights pass through).
float message_loss_weight(const Message& message);

// message_loss_weight of `message` when it is present and its content is ModelEndSampling;
// nothing otherwise.
std::optional<float> end_marker_loss_weight(const Message* message);

// The larger of a running maximum `largest` and `weight`. A NaN `weight` never wins (every
// comparison with NaN is false), so one NaN-weighted piece cannot make a maximum NaN.
constexpr float larger_loss_weight(float largest, float weight) {
  return weight > largest ? weight : largest;
}

// The largest message_loss_weight among `messages`, at least 0.0 (so 0.0 for none, or for only
// zero, negative and NaN weights). Formats weight a turn's closing marker by it.
float largest_loss_weight(std::span<const Message> messages);

}  // namespace ossel
