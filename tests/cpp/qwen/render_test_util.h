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
#include "ossel/base/panic.h"
#include "ossel/formats/qwen/qwen_renderer.h"
#include "qwen_test_util.h"
#include "ossel/tokenizers/cells.h"
#include "support/conversation.h"
#include "support/expect_spans.h"

namespace ossel::testing {

// The flavor of each model class, without a reasoning effort.
inline const qwen::QwenFlavor kQwen3 = qwen::QwenFlavor::qwen3();
inline const qwen::QwenFlavor kQwen35 = qwen::QwenFlavor::qwen35();
inline const qwen::QwenFlavor kQwen38 = qwen::QwenFlavor::qwen38(std::nullopt);
inline const qwen::QwenFlavor kNemo = qwen::QwenFlavor::nemotron3(std::nullopt);
inline const qwen::QwenFlavor kUltra = qwen::QwenFlavor::nemotron3_ultra(std::nullopt);
inline const qwen::QwenFlavor kCustom = qwen::QwenFlavor::custom(std::nullopt);

// The renderer of a model class, by the construction path the Python classes take. Call it
// after the vocabulary check: a failure then is a fault, and it panics (the test fails).
inline qwen::QwenRenderer model_renderer(const qwen::QwenOptions& options,
                                         bool qwen3_vision = false) {
  auto made = qwen::make_model_renderer(options, qwen3_vision);
  if (!made) panic("model renderer: " + made.error().message());
  return std::move(*made);
}

}  // namespace ossel::testing

// Skips the test when a family vocabulary is missing from this build. Tests check this once,
// before any table loop: a skip inside a loop would silently drop the remaining rows.
#define OSSEL_QWEN_VOCABULARIES_OR_SKIP() \
  if (auto missing = ::ossel::testing::missing_qwen_vocabulary()) GTEST_SKIP() << *missing

// Declares `var`, the model-class renderer of `options` (with `vision` as for Qwen3), and
// `var_tok`, its tokenizer (after OSSEL_QWEN_VOCABULARIES_OR_SKIP).
#define OSSEL_QWEN_RENDERER(var, options, vision)                                           \
  const ::ossel::qwen::QwenRenderer var =                                                   \
      ::ossel::testing::model_renderer((options), (vision));                                \
  [[maybe_unused]] const ::ossel::ChatTokenizer& var##_tok = *var.tokenizer()
