// Conversations in a few words for renderer tests: messages of each author and content, with
// an optional training weight, tool specs and declarations.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/chat/render_piece.h"

namespace ossel::testing {

// Expected render items: a text, or a special token by bare name.
inline RenderPiece t(std::string text) { return RenderPiece::text(std::move(text)); }
inline RenderPiece s(std::string name) { return RenderPiece::special(std::move(name)); }

// Builds a message with no author name and an empty channel string, holding `content` as shared
// content; metadata exists only when a weight is given.
inline Message msg(AuthorKind kind, Content content, std::optional<double> weight = std::nullopt) {
  Message m{Author{kind, std::nullopt}, "", std::nullopt, std::nullopt,
            SharedContent(std::move(content))};
  if (weight.has_value()) {
    // The metadata is created first because the training metadata lives inside it; the flag passed
    // beside the weight is always false here.
    m.message_metadata = MessageMetadata{};
    m.message_metadata->training_metadata = TrainingMetadata{*weight, false};
  }
  return m;
}
inline Message sys(std::string t) { return msg(AuthorKind::kSystem, Text{std::move(t)}); }
inline Message usr(std::string t) { return msg(AuthorKind::kUser, Text{std::move(t)}); }
inline Message tool(std::string t) { return msg(AuthorKind::kTool, Text{std::move(t)}); }
// Only the model-authored helpers (ans, think, end_turn, call) take an optional weight; sys, usr
// and tool messages never carry metadata.
inline Message ans(std::string t, std::optional<double> w = std::nullopt) {
  return msg(AuthorKind::kModel, Text{std::move(t)}, w);
}
inline Message think(std::string t, std::optional<double> w = std::nullopt) {
  return msg(AuthorKind::kModel, Thinking{std::move(t)}, w);
}
inline Message end_turn(std::optional<double> w = std::nullopt) {
  return msg(AuthorKind::kModel, ModelEndSampling{}, w);
}
// The last two fields of the structured call are left empty, and no call id is set.
inline Message call(std::string name, std::vector<ToolArg> args,
                    std::optional<double> w = std::nullopt) {
  return msg(AuthorKind::kModel,
             InvokeTool::structured(StructuredToolCall{std::move(name), std::move(args), {}, {}}),
             w);
}
// The spec type is always "function", and `parameters` is stored as the text given, not parsed.
inline ToolSpecJson spec(std::string name, std::string parameters, std::string description = "") {
  return ToolSpecJson{"function", std::move(name), std::move(description), std::move(parameters)};
}
// Declarations come from the system unless another author kind is passed.
inline Message declare(std::vector<ToolSpecJson> specs, AuthorKind kind = AuthorKind::kSystem) {
  return msg(kind, ToolDeclareJson{std::move(specs)});
}

}  // namespace ossel::testing
