// Expected prompts for renderer tests, written as encode units (each text unit encoded on its
// own, as the renderer must encode it), compared id for id and weight for weight with the
// rendered spans, with a readable decoded form in failure messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ossel/chat/span.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::testing {

// One encode unit of an expected prompt: a text encoded alone, a special token by bare name,
// or the placeholder tokens of an image; with the weight of each of its tokens.
struct Unit {
  enum Kind { kText, kSpecial, kImage } kind;
  std::string text;
  float weight = 0.0f;
  std::uint32_t image_tokens = 0;
};
inline Unit T(std::string text, float w = 0.0f) { return {Unit::kText, std::move(text), w}; }
inline Unit S(std::string name, float w = 0.0f) { return {Unit::kSpecial, std::move(name), w}; }
inline Unit I(std::uint32_t tokens) { return {Unit::kImage, "", 0.0f, tokens}; }

inline constexpr Rank kImageToken = 0xFFFFFFFF;

// Ids of spans (an image span as kImageToken per token).
inline std::vector<Rank> ids_of(std::span<const Span> spans) {
  std::vector<Rank> ids;
  for (const Span& span : spans) {
    if (const auto* text = span.get_if<EncodedTextTokenSpan>()) {
      ids.insert(ids.end(), text->tokens.begin(), text->tokens.end());
    } else {
      ids.insert(ids.end(), span.token_count(), kImageToken);
    }
  }
  return ids;
}
inline std::vector<Span> spans_of(const TrainingExample& example) {
  std::vector<Span> spans;
  for (const TokenSpan& s : example.input_token_spans) spans.push_back(s.span);
  return spans;
}

// Readable form of ids for failure messages: text decoded, special tokens by bare name in
// brackets, image tokens as <img>. Encode boundaries do not show; the tests compare ids.
inline std::string show(const ChatTokenizer& tokenizer, std::span<const Rank> ids) {
  std::string out;
  std::vector<Rank> run;
  auto flush = [&] {
    if (run.empty()) return;
    auto text = tokenizer.decode(run);
    out += text ? *text : "<?>";
    run.clear();
  };
  for (Rank id : ids) {
    if (id == kImageToken) {
      flush();
      out += "<img>";
    } else if (auto name = tokenizer.decode_special(id)) {
      flush();
      out += "[" + *name + "]";
    } else {
      run.push_back(id);
    }
  }
  flush();
  return out;
}

struct Expected {
  std::vector<Rank> ids;
  std::vector<float> weights;
};
inline Expected expected(const ChatTokenizer& tokenizer, const std::vector<Unit>& units) {
  Expected out;
  for (const Unit& unit : units) {
    std::vector<Rank> ids;
    if (unit.kind == Unit::kText) {
      auto encoded = tokenizer.encode_ordinary(unit.text);
      EXPECT_TRUE(encoded) << unit.text;
      if (encoded) ids = *encoded;
    } else if (unit.kind == Unit::kSpecial) {
      auto id = tokenizer.encode_special(unit.text);
      EXPECT_TRUE(id) << unit.text;
      if (id) ids.push_back(*id);
    } else {
      ids.assign(unit.image_tokens, kImageToken);
    }
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    out.weights.insert(out.weights.end(), ids.size(), unit.weight);
  }
  return out;
}

// Spans equal the units id for id (and text spans are coalesced: no two text spans meet).
inline void expect_spans(const ChatTokenizer& tokenizer, std::span<const Span> spans,
                         const std::vector<Unit>& units, const std::string& label = "") {
  const Expected want = expected(tokenizer, units);
  const std::vector<Rank> got = ids_of(spans);
  EXPECT_EQ(got, want.ids) << label << "\n got: " << show(tokenizer, got)
                           << "\nwant: " << show(tokenizer, want.ids);
  for (std::size_t i = 1; i < spans.size(); ++i) {
    EXPECT_FALSE(spans[i - 1].is<EncodedTextTokenSpan>() && spans[i].is<EncodedTextTokenSpan>())
        << label << ": text spans not coalesced at " << i;
  }
}

// Ids and weights of an example equal the units.
inline void expect_example(const ChatTokenizer& tokenizer, const TrainingExample& example,
                           const std::vector<Unit>& units, const std::string& label = "") {
  const std::vector<Span> spans = spans_of(example);
  expect_spans(tokenizer, spans, units, label);
  const Expected want = expected(tokenizer, units);
  EXPECT_EQ(example.per_token_loss_weight_unshifted, want.weights) << label;
}

}  // namespace ossel::testing
