// Helpers for the Qwen-family renderer tests: the flavors of the model classes and their
// renderers over the real tokenizers (conversations and expected prompts are written with the
// generic helpers of tests/support/).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ossel/chat/message.h"
#include "ossel/chat/span.h"
#include "ossel/formats/qwen/qwen_renderer.h"
#include "support/conversation.h"
#include "support/expect_spans.h"

namespace ossel::testing {

// The flavor of each model class, without a reasoning effort.
inline const QwenFlavor kQwen3 = QwenFlavor::qwen3();
inline const QwenFlavor kQwen35 = QwenFlavor::qwen35();
inline const QwenFlavor kQwen38 = QwenFlavor::qwen38(std::nullopt);
inline const QwenFlavor kNemo = QwenFlavor::nemotron3(std::nullopt);
inline const QwenFlavor kUltra = QwenFlavor::nemotron3_ultra(std::nullopt);
inline const QwenFlavor kCustom = QwenFlavor::custom(std::nullopt);

}  // namespace ossel::testing

// Declares `var`, the model-class renderer of `options` (with `vision` as for Qwen3), and
// `var_tok`, its tokenizer; skips the test when the vocabulary is not in this build.
#define OSSEL_QWEN_RENDERER_OR_SKIP(var, options, vision)                               \
  auto var##_made = ::ossel::make_qwen_model_renderer((options), (vision));             \
  if (!var##_made) GTEST_SKIP() << var##_made.error().message();                        \
  const ::ossel::QwenRenderer& var = *var##_made;                                       \
  [[maybe_unused]] const ::ossel::ChatTokenizer& var##_tok = *var.tokenizer()
