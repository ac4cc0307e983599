// The small helpers every chat format is written with: item makers, JSON text read for a
// renderer, the largest loss weight of a turn, and the parser helpers (completed model messages,
// their NewMessage events, optional marker lookups).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_tokenizer.h"
#include "ossel/chat/message.h"
#include "ossel/chat/render_error.h"
#include "ossel/chat/render_piece.h"
#include "ossel/chat/response_parser.h"

namespace ossel {
namespace {

Message weighted(std::optional<double> weight) {
  Message message = model_message(Text{"x"});
  if (weight.has_value()) {
    message.message_metadata = MessageMetadata{.training_metadata = TrainingMetadata{*weight}};
  }
  return message;
}

// text_item and special_item map straight to the matching RenderPiece kinds, while marker keeps
// one spelling and picks the kind from its flag: true gives a special piece, false gives the same
// "<think>" as plain text.
TEST(FormatHelpers, ItemMakers) {
  EXPECT_EQ(text_item("hi"), RenderPiece::text("hi"));
  EXPECT_EQ(special_item("im_end"), RenderPiece::special("im_end"));
  EXPECT_EQ(marker("<think>", true), RenderPiece::special("<think>"));
  EXPECT_EQ(marker("<think>", false), RenderPiece::text("<think>"));
}

// Whitespace around the document is dropped and the value prints back compactly; on bad input the
// error must equal what render_error_from_json makes of json::parse's own error for the same text.
TEST(FormatHelpers, ParseJsonForRender) {
  auto value = parse_json_for_render(R"( {"a": [1, 2]} )");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json::to_string(*value), R"({"a":[1,2]})");
  auto bad = parse_json_for_render("{\"a\": ");
  ASSERT_FALSE(bad.has_value());
  const auto reader_error = json::parse("{\"a\": ");
  ASSERT_FALSE(reader_error.has_value());
  EXPECT_EQ(bad.error(), render_error_from_json(reader_error.error()));
}

// As these cases show, an empty turn gives 0, a message without metadata counts as weight 1 (so
// {none, 0.5} gives 1), the result never drops below 0, and NaN never wins in any position.
TEST(FormatHelpers, LargestLossWeight__weights__largest) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::optional<double>> weights;
    float largest;
  };
  const Case cases[] = {
      {"no messages", {}, 0.0f},
      {"no metadata is weight 1", {std::nullopt, 0.5}, 1.0f},
      {"largest wins", {0.25, 2.0, 0.5}, 2.0f},
      {"at least zero", {-1.0, -3.0}, 0.0f},
      {"NaN first never wins", {std::nan(""), 0.5}, 0.5f},
      {"NaN last never wins", {0.5, std::nan("")}, 0.5f},
      {"only NaN", {std::nan("")}, 0.0f},
  };
  for (const Case& c : cases) {
    std::vector<Message> turn;
    for (const auto& w : c.weights) turn.push_back(weighted(w));
    EXPECT_EQ(largest_loss_weight(turn), c.largest) << c.name;
  }
  // The pairwise helper keeps the first value when the second is NaN or smaller, so a negative
  // second value cannot lower 1.0.
  EXPECT_EQ(larger_loss_weight(1.0f, nan), 1.0f);
  EXPECT_EQ(larger_loss_weight(1.0f, 3.0f), 3.0f);
  EXPECT_EQ(larger_loss_weight(1.0f, -3.0f), 1.0f);
}

// A fresh model message has an anonymous model author, an empty channel string that still counts
// as kMain, and no metadata; passing "main" sets only the channel text.
TEST(FormatHelpers, ModelMessageAndItsHeader) {
  const Message message = model_message(Thinking{"hmm"});
  EXPECT_EQ(message.author, (Author{AuthorKind::kModel, std::nullopt}));
  EXPECT_EQ(message.channel, "");
  EXPECT_EQ(message.channel_enum, MessageChannel::kMain);
  EXPECT_FALSE(message.message_metadata.has_value());
  EXPECT_EQ(*message.content, Content(Thinking{"hmm"}));
  EXPECT_EQ(model_message(Text{"a"}, "main").channel, "main");

  // open_message appends a model header after any updates already in the list; a nullopt channel
  // gives a header with no channel.
  std::vector<Update> out = {Update(StreamingMessageHeader{})};
  open_message(out, MessageChannel::kMain);
  open_message(out, std::nullopt);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], Update(StreamingMessageHeader{Author{AuthorKind::kModel, std::nullopt},
                                                  MessageChannel::kMain}));
  EXPECT_EQ(out[2],
            Update(StreamingMessageHeader{Author{AuthorKind::kModel, std::nullopt}, std::nullopt}));
}

// With specials {"im_end", "<think>"}, "<think>" is id 1001 and is returned; a name the tokenizer
// lacks gives nullopt instead of an error.
TEST(FormatHelpers, OptionalSpecial) {
  const testing::FakeTokenizer tokenizer({"im_end", "<think>"});
  EXPECT_EQ(optional_special(tokenizer, "<think>"), tokenizer.special("<think>"));
  EXPECT_EQ(optional_special(tokenizer, "</think>"), std::nullopt);
}

}  // namespace
}  // namespace ossel
