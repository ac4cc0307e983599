// ResponseParser: the interface every chat format's parser of sampled tokens implements. A
// CompletionParser owns one and drives it.
#pragma once

#include <vector>

#include "ossel/chat/parse_error.h"
#include "ossel/chat/update.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// Reads sampled tokens one at a time and reports parse events (Update values). Operations
// append the events they produce to `out`, in order, leaving what `out` held untouched; after
// an error, whatever the failing call appended is discarded by the caller. `feed` should cost
// O(1) amortised per token. One parser is used by one thread at a time.
class ResponseParser {
 public:
  virtual ~ResponseParser() = default;

  // Reads one sampled token.
  virtual ParseResult<void> feed(Rank token, std::vector<Update>& out) = 0;

  // Called once after the last token: the final events.
  virtual ParseResult<void> finish(std::vector<Update>& out) = 0;

  // True when the parser has seen the end of the model's turn (its end marker), so that no
  // message is left open.
  virtual bool is_complete() const = 0;

  // Back to the state the parser had when it was made (including any prompt-dependent
  // starting state).
  virtual void reset() = 0;
};

}  // namespace ossel
