// Helpers for the Qwen-family parser tests: the Qwen markers as sampled pieces and the real
// family tokenizers per flavor (the generic helpers are in tests/support/).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/formats/qwen/qwen_options.h"
#include "ossel/tokenizers/cells.h"
#include "ossel/tokenizers/chat_tokenizer.h"
#include "support/sampled.h"
#include "support/test_tokenizers.h"

namespace ossel::testing {

inline const Piece kThink = special("<think>");
inline const Piece kThinkEnd = special("</think>");
inline const Piece kCall = special("<tool_call>");
inline const Piece kCallEnd = special("</tool_call>");
inline const Piece kImEnd = special("im_end");

// The first family vocabulary (Qwen3, Qwen3.5, Nemotron 3) missing from this build, as the
// tokenizer cell's error text; nothing when all are in.
inline std::optional<std::string> missing_qwen_vocabulary() {
  if (auto t = shared_qwen3_tokenizer(); !t) return t.error().message();
  if (auto t = shared_qwen35_tokenizer(); !t) return t.error().message();
  if (auto t = shared_nemotron3_tokenizer(); !t) return t.error().message();
  return std::nullopt;
}

// A family tokenizer and the flavors that use it.
struct FamilyTokenizer {
  std::string name;
  SharedTokenizer tokenizer;
  std::vector<qwen::QwenFlavor::Tag> flavors;
};

// The tokenizers of the Qwen-family flavors whose vocabularies are in this build: Qwen3 (Custom,
// Qwen3), Qwen3.5 (Qwen35, Qwen38), Nemotron 3 (Nemotron3, Nemotron3Ultra). A test checks
// missing_qwen_vocabulary first, so that no family is left out silently.
inline std::vector<FamilyTokenizer> family_tokenizers() {
  using Tag = qwen::QwenFlavor::Tag;
  std::vector<FamilyTokenizer> out;
  if (auto t = shared_qwen3_tokenizer()) out.push_back({"Qwen3", *t, {Tag::kCustom, Tag::kQwen3}});
  if (auto t = shared_qwen35_tokenizer()) {
    out.push_back({"Qwen3.5", *t, {Tag::kQwen35, Tag::kQwen38}});
  }
  if (auto t = shared_nemotron3_tokenizer()) {
    out.push_back({"Nemotron3", *t, {Tag::kNemotron3, Tag::kNemotron3Ultra}});
  }
  return out;
}

// The flavor's tool calls take the JSON body form (its rules row's call_form).
inline bool uses_json_calls(qwen::QwenFlavor::Tag flavor) {
  return qwen::QwenFlavor{flavor, std::nullopt}.rules().call_form == qwen::CallForm::kJson;
}

}  // namespace ossel::testing
