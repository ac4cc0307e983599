// ResponseParser: the interface every chat format's parser of sampled tokens implements. A
// CompletionParser owns one and drives it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ossel/chat/message.h"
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

// ---- Helpers every format parser uses; model_message (message.h) builds the messages they
// complete.

// Appends the NewMessage event of a model message: author Model without a name, channel
// `channel` (nothing for a format whose parser sends none).
inline void open_message(std::vector<Update>& out, std::optional<MessageChannel> channel) {
  out.emplace_back(StreamingMessageHeader{Author{AuthorKind::kModel, std::nullopt}, channel});
}

// The id of the special token `name`, or nothing when the tokenizer lacks it: for markers a
// parser recognises only when the vocabulary has them. (A marker the parser cannot do without
// is looked up with encode_special and its error reported.)
inline std::optional<Rank> optional_special(const ChatTokenizer& tokenizer,
                                            std::string_view name) {
  TokenizerResult<Rank> id = tokenizer.encode_special(name);
  return id ? std::optional<Rank>(*id) : std::nullopt;
}

}  // namespace ossel
