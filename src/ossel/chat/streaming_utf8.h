// StreamingUtf8Decoder: turns sampled tokens, one at a time, into complete UTF-8 text for the
// response parsers, holding back tokens whose bytes end inside a character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ossel/chat/parse_error.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel {

// States: Clean (nothing held), Pending (1 to 7 tokens whose bytes end inside a character) and
// Failed (a sticky error with the tokens that caused it, kept until reset). A new decoder is
// Clean. Every error is a ParseError of kind Content/Utf8Content whose sampled tokens are the
// tokens the decoder held (the current one and those held back before it), not every token
// sampled so far.
//
// The tokenizer is passed to every push, not held. Not thread-safe: one decoder belongs to
// one parser. Each push decodes only the held list (at most kMaxHeldTokens tokens), so the
// cost per token is bounded.
class StreamingUtf8Decoder {
 public:
  // The eighth token held must complete the character.
  static constexpr std::size_t kMaxHeldTokens = 8;

  // Pushes one token. Results:
  //  - nothing: the token is held back (the bytes so far end inside a character);
  //  - a text: everything held so far plus this token, as the tokenizer's (lossy) decode gives
  //    it; empty when the token has no bytes and nothing was held;
  //  - an error ("invalid streamed UTF-8: {utf-8 error}", "failed to decode streamed token
  //    text: {tokenizer error}", "failed to decode streamed token bytes: {tokenizer error}",
  //    or, for tokenizers that cannot give raw bytes, "invalid streamed UTF-8 from tokenizer
  //    without raw-byte decoding"). In the Failed state the recorded error comes back and the
  //    token is not recorded.
  // Tokenizers that cannot give raw bytes are decoded lossily, and a trailing U+FFFD stands for
  // an unfinished character.
  ParseResult<std::optional<std::string>> push_token(const ChatTokenizer& tokenizer, Rank token);

  // Declares a text boundary: succeeds when nothing is held. Held tokens fail the decoder with
  // "incomplete UTF-8 sequence at message boundary"; in the Failed state the recorded error
  // comes back.
  ParseResult<void> finish();

  // Back to Clean, dropping whatever is held or recorded. Keeps the list's capacity.
  void reset();

  bool is_clean() const { return state_ == State::kClean; }
  bool is_failed() const { return state_ == State::kFailed; }
  // The tokens held back (Pending) or recorded with the error (Failed); empty when Clean.
  const std::vector<Rank>& held_tokens() const { return tokens_; }

  // The recorded error; the state is unchanged. Panics unless the decoder is Failed.
  ParseError failed_error() const;
  // Enters Failed with `message` and `tokens`, and returns failed_error().
  ParseError fail(std::string message, std::vector<Rank> tokens);

 private:
  enum class State : unsigned char { kClean, kPending, kFailed };

  // Fails with `message` and the held list.
  ParseError fail_with_held(std::string message);

  State state_ = State::kClean;
  // Pending: the held tokens; Failed: the tokens of the error; Clean: empty.
  std::vector<Rank> tokens_;
  std::string message_;  // Failed only
};

}  // namespace ossel
