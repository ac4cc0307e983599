// The round trip of renderer tests: a model reply rendered for training after its prompt, the
// reply's ids checked against the completion prompt and its weights, then parsed back by the
// renderer's own parser primed with the prompt.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "ossel/chat/chat_renderer.h"
#include "ossel/chat/message.h"
#include "support/expect_spans.h"

namespace ossel::testing {

// Renders `prompt` followed by `reply` for training (one example expected) and checks that the
// example begins with the ids of render_for_completion(prompt), that those tokens weigh 0.0 and
// every later one 1.0; then parses the later ids with parser_for_prompt(prompt). Returns the
// parsed messages; every failed step is a test failure labelled `label` and gives no messages.
inline std::vector<Message> render_reply_and_parse(const ChatRenderer& renderer,
                                                   const std::vector<Message>& prompt,
                                                   const std::vector<Message>& reply,
                                                   const std::string& label) {
  const ChatTokenizer& tok = *renderer.tokenizer();
  auto prompt_spans = renderer.render_for_completion(prompt);
  if (!prompt_spans) {
    ADD_FAILURE() << label << ": " << prompt_spans.error().to_string();
    return {};
  }
  const std::vector<Rank> prompt_ids = ids_of(*prompt_spans);
  std::vector<Message> conversation = prompt;
  conversation.insert(conversation.end(), reply.begin(), reply.end());
  auto examples = renderer.render_for_sft(conversation);
  if (!examples || examples->size() != 1) {
    ADD_FAILURE() << label << ": "
                  << (examples ? std::to_string(examples->size()) + " examples"
                               : examples.error().to_string());
    return {};
  }
  const std::vector<Rank> all = ids_of(spans_of(examples->front()));
  if (all.size() < prompt_ids.size() ||
      !std::equal(prompt_ids.begin(), prompt_ids.end(), all.begin())) {
    ADD_FAILURE() << label << "\nprompt: " << show(tok, prompt_ids)
                  << "\n   sft: " << show(tok, all);
    return {};
  }
  const auto& weights = examples->front().per_token_loss_weight_unshifted;
  const auto reply_start = static_cast<std::ptrdiff_t>(prompt_ids.size());
  EXPECT_TRUE(std::all_of(weights.begin(), weights.begin() + reply_start,
                          [](float w) { return w == 0.0f; }))
      << label << ": a prompt token is trained";
  EXPECT_TRUE(std::all_of(weights.begin() + reply_start, weights.end(),
                          [](float w) { return w == 1.0f; }))
      << label << ": a reply token is not trained at 1.0";
  auto parser = renderer.parser_for_prompt(prompt);
  if (!parser) {
    ADD_FAILURE() << label << ": " << parser.error().to_string();
    return {};
  }
  const std::span<const Rank> reply_ids = std::span<const Rank>(all).subspan(prompt_ids.size());
  auto parsed = (*parser)->parse_tokens(reply_ids);
  if (!parsed) {
    ADD_FAILURE() << label << ": " << parsed.error().message()
                  << "\nreply: " << show(tok, reply_ids);
    return {};
  }
  return std::move(*parsed);
}

}  // namespace ossel::testing
