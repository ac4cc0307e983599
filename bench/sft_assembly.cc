// sft_assembly: times the SFT assemblies on a 50-turn conversation, next to the plain encoding
// of the same texts, and the completion parser's per-token cost.
//
//   sft_assembly [--vocab O200K_RANK_TEXT] [--text FILE] [--turns N] [--bytes B] [--repeat R]
//
// With --vocab the o200k chat tokenizer encodes (a realistic BPE cost); without it a byte-level
// tokenizer does. Message texts are consecutive B-byte pieces of FILE (default: generated
// text). The format is a small one in the style of the real ones: every message is
// <message_{role}> <content_text> text <end_message>, the model turn opens with
// <message_model> <content_text>. Lines printed, best of R runs each:
//   encode texts once        every message text encoded once: the floor
//   by actions (memo)        render_sft_by_actions, every prompt rendered through the memo
//   by actions (no memo)     the same, prompts encoded with the bare tokenizer
//   per turn                 the default render_for_sft
//   merge only               sft_merge::merge_examples of the per-action examples
//   parser feed              CompletionParser::feed per token, streaming UTF-8 text
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "ossel/base/status.h"
#include "ossel/base/utf8.h"
#include "ossel/chat/chat_renderer.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/chat/sft.h"
#include "ossel/chat/sft_merge.h"
#include "ossel/chat/span_encoding.h"
#include "ossel/chat/streaming_utf8.h"
#include "ossel/tokenizers/public_core_bpe.h"

namespace {

using namespace ossel;
using bench::best_seconds;

// Byte-level tokenizer: ids 0-255 are bytes, specials are named ids from 1000.
class ByteTokenizer final : public ChatTokenizer {
 public:
  void fmt(std::string& sink) const override { sink += "ByteTokenizer"; }
  // Each byte of the text becomes its own id, so ordinary tokens stay below 256 and never collide
  // with the specials from 1000.
  TokenizerResult<std::vector<Rank>> encode_ordinary(std::string_view text) const override {
    return std::vector<Rank>(text.begin(), text.end());
  }
  TokenizerResult<std::string> decode_strict(std::span<const Rank> ids) const override {
    auto bytes = decode_bytes(ids);
    // Specials already fail in decode_bytes; only a byte decode that succeeds is then checked for
    // valid UTF-8.
    if (bytes && !utf8::is_valid(*bytes)) return std::unexpected(TokenizerError::invalid_utf8());
    return bytes;
  }
  TokenizerResult<Rank> encode_special(std::string_view name) const override {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      // A special's id is 1000 plus its index in kNames, so "content_text" at index 4 gets 1004.
      if (kNames[i] == name) return static_cast<Rank>(1000 + i);
    }
    return std::unexpected(TokenizerError::special_token_not_found(std::string(name)));
  }
  std::optional<std::string> decode_special(Rank id) const override {
    // This inverts encode_special: only ids 1000 to 1005 have names, and 999 or 1006 give nullopt.
    if (id < 1000 || id - 1000 >= kNames.size()) return std::nullopt;
    return std::string(kNames[id - 1000]);
  }
  std::optional<std::string_view> special_spelling(Rank) const override { return std::nullopt; }
  std::string_view eos_token() const override { return "end_message"; }
  std::string_view bos_token() const override { return ""; }
  std::vector<std::string> special_tokens() const override {
    return {kNames.begin(), kNames.end()};
  }
  // Specials report zero bytes because they have no byte spelling.
  std::size_t token_byte_len(Rank id) const override { return id < 256 ? 1 : 0; }
  bool encodes_verbatim() const override { return true; }
  TokenizerResult<std::string> decode_bytes(std::span<const Rank> ids) const override {
    std::string out;
    for (Rank id : ids) {
      // Any id of 256 or more, specials included, ends the decode with an error rather than being
      // skipped.
      if (id >= 256) return std::unexpected(TokenizerError::decoding_error("special"));
      out += static_cast<char>(id);
    }
    return out;
  }

 private:
  // The order of these names fixes the special ids 1000 to 1005, with end_message last at 1005.
  static constexpr std::array<std::string_view, 6> kNames = {"message_user",   "message_model",
                                                             "message_system", "message_tool",
                                                             "content_text",   "end_message"};
};

// A renderer of the bench format: render gives the bare messages, generation_prefix gives the
// model opening, and by_actions drives the SFT-by-actions assembly through the same render_with.
class BenchFormat final : public ChatRenderer {
 public:
  explicit BenchFormat(SharedTokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  RenderResult<std::vector<Span>> render(std::span<const Message> messages) const override {
    // Unlike generation_prefix, this does not append the model opening.
    return render_with(*tokenizer_, messages, false);
  }
  ParserResult create_parser() const override {
    // The format has no parser; the parser timing builds its own TextParser instead.
    return std::unexpected(RenderError::other("no parser"));
  }
  StopCondition stop() const override {
    // Sampling stops at the end_message id, 1005 with the byte tokenizer.
    return StopCondition::token_ids({*tokenizer_->encode_special("end_message")});
  }
  SharedTokenizer tokenizer() const override { return tokenizer_; }
  RenderResult<std::vector<Span>> generation_prefix() const override {
    return encode_content_spans(*tokenizer_, nullptr, nullptr, opening());
  }
  std::string_view type_path() const override { return "bench::BenchFormat"; }

  // The SFT by actions; `use_memo` false renders prompts with the bare tokenizer.
  RenderResult<std::vector<TrainingExample>> by_actions(std::span<const Message> messages,
                                                        bool use_memo) const {
    // The first callback renders a prompt (the prefix plus the model opening), the second renders
    // one action run; `tokenizer` is whatever render_sft_by_actions passes, which is the memo in
    // the timed comparison.
    return render_sft_by_actions(
        *this, messages, ActionSelection::kAllRuns,
        [this, use_memo](const ChatTokenizer& tokenizer,
                         std::span<const Message> prefix) -> RenderResult<std::vector<Span>> {
          // With use_memo false, the callback's tokenizer is ignored and the renderer's own
          // tokenizer encodes every prompt from scratch.
          const ChatTokenizer& used = use_memo ? tokenizer : *tokenizer_;
          auto spans = render_with(used, prefix, false);
          if (!spans) return spans;
          auto open = encode_content_spans(used, nullptr, nullptr, opening());
          if (!open) return open;
          std::move(open->begin(), open->end(), std::back_inserter(*spans));
          // The opening spans are appended after the prefix spans, so adjacent spans are merged
          // before returning.
          return coalesce_spans(std::move(*spans));
        },
        [this](const ChatTokenizer& tokenizer, std::span<const Message> conversation,
               ActionRun run) -> RenderResult<RenderedAction> {
          auto spans =
              render_with(tokenizer, conversation.subspan(run.start, run.end - run.start), true);
          if (!spans) return std::unexpected(std::move(spans.error()));
          // The weights come from the action spans themselves, one per token.
          std::vector<float> weights = default_loss_weights(*spans);
          return RenderedAction{std::move(*spans), std::move(weights)};
        });
  }

 private:
  static std::vector<RenderPiece> opening() {
    return {RenderPiece::special("message_model"), RenderPiece::special("content_text")};
  }

  RenderResult<std::vector<Span>> render_with(const ChatTokenizer& tokenizer,
                                              std::span<const Message> messages,
                                              bool is_action) const {
    // Indexed by the integer value of author.kind, so this order has to follow AuthorKind's
    // values.
    static constexpr std::array<std::string_view, 4> kRoles = {"message_user", "message_model",
                                                               "message_tool", "message_system"};
    std::vector<RenderPiece> pieces;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Message& message = messages[i];
      // Only the first message of an action skips its role and content_text, because the prompt's
      // opening supplies them; later messages in the run keep their headers.
      if (!(is_action && i == 0)) {
        pieces.push_back(
            RenderPiece::special(std::string(kRoles[static_cast<int>(message.author.kind)])));
        pieces.push_back(RenderPiece::special("content_text"));
      }
      // Every message here carries Text content, as main builds them.
      pieces.push_back(RenderPiece::text(message.content->get_if<Text>()->text));
      pieces.push_back(RenderPiece::special("end_message"));
    }
    return encode_content_spans(tokenizer, nullptr, nullptr, pieces);
  }

  SharedTokenizer tokenizer_;
};

// A parser of plain streamed text: every token goes through the UTF-8 decoder.
class TextParser final : public ResponseParser {
 public:
  explicit TextParser(SharedTokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}
  // Decodes one token at a time and emits text only when the decoder yields a nonempty piece.
  ParseResult<void> feed(Rank token, std::vector<Update>& out) override {
    // push_token returns an empty optional while a multi-byte character is still incomplete, so a
    // token may produce no update.
    auto text = decoder_.push_token(*tokenizer_, token);
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->has_value() && !(*text)->empty()) {
      // Everything goes to content index 0, since this parser knows one stream of text only.
      out.push_back(StreamingContent{0, Text{std::move(**text)}});
    }
    return {};
  }
  // Leftover bytes of an unfinished character are left to the decoder's finish to report.
  ParseResult<void> finish(std::vector<Update>&) override { return decoder_.finish(); }
  // Plain text has no closing marker, so the parse counts as complete at any point.
  bool is_complete() const override { return true; }
  void reset() override { decoder_.reset(); }

 private:
  SharedTokenizer tokenizer_;
  StreamingUtf8Decoder decoder_;
};

// Builds filler text by cycling words with a stride: index (i*7 + i/3) % 18 gives "the" for i=0,
// "about" for i=1, "fine-tuning" for i=2 and "a" for i=3.
std::string generated_text(std::size_t bytes) {
  static constexpr std::string_view kWords[] = {
      "the",   "model",  "answers",     "with",    "a",        "short",
      "note",  "about",  "training",    "données", "und",      "weights",
      "naïve", "tokens", "fine-tuning", "例えば",  "sequence", "loss"};
  std::string out;
  // The loop stops once the size reaches `bytes`, so the result can run past it by one word and
  // its separator.
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += kWords[(i * 7 + i / 3) % std::size(kWords)];
    // Every eleventh word ends a sentence with ". ".
    out += i % 11 == 10 ? ". " : " ";
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: sft_assembly [--vocab O200K_RANK_TEXT] [--text FILE] [--turns N] "
               "[--bytes B] [--repeat R]\n");
  // Exit code 2 marks a command-line error, unlike 1 for unreadable files or tokenizer failures.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string vocab_path, text_path;
  int turns = 50, repeat = 5;
  std::size_t bytes_per_message = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every flag takes a value, so a trailing flag without one ends in usage.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--vocab") {
      vocab_path = value;
    } else if (arg == "--text") {
      text_path = value;
    } else if (arg == "--turns") {
      // Counts are clamped to at least 1, so --turns 0 runs one turn.
      turns = std::max(1, std::stoi(value));
    } else if (arg == "--bytes") {
      bytes_per_message = static_cast<std::size_t>(std::max(1, std::stoi(value)));
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::stoi(value));
    } else {
      return usage();
    }
  }

  SharedTokenizer tokenizer;
  if (!vocab_path.empty()) {
    auto rank_text = read_file(vocab_path);
    if (!rank_text) {
      std::fprintf(stderr, "cannot read %s\n", vocab_path.c_str());
      return 1;
    }
    auto built = build_o200k_base_chat_tokenizer(*rank_text);
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().to_string().c_str());
      return 1;
    }
    // Without --vocab the byte tokenizer below is used instead.
    tokenizer = std::make_shared<const PublicCoreBPEEncoder>(std::move(*built));
  } else {
    tokenizer = std::make_shared<const ByteTokenizer>();
  }

  std::string corpus;
  if (!text_path.empty()) {
    auto text = read_file(text_path);
    if (!text) {
      std::fprintf(stderr, "cannot read %s\n", text_path.c_str());
      return 1;
    }
    corpus = std::move(*text);
  }
  // Two messages per turn of up to B bytes each: with the defaults 2 * 50 * 600 = 60000 bytes; a
  // shorter file is topped up with generated text.
  const std::size_t needed = 2 * static_cast<std::size_t>(turns) * bytes_per_message;
  if (corpus.size() < needed) corpus += generated_text(needed - corpus.size());

  // 2 * turns messages: user, model, user, model, ... each a piece of the corpus cut at a
  // character boundary.
  std::vector<Message> messages;
  std::size_t offset = 0;
  std::size_t text_bytes = 0;
  for (int i = 0; i < 2 * turns; ++i) {
    // The cut moves back to a character boundary, so a piece can be a few bytes short of B and
    // never splits a character; text_bytes records the real total.
    const std::size_t end = utf8::prev_char_boundary(corpus, offset + bytes_per_message);
    Message m;
    // Even indices are users and odd ones the model, so turn t's model message sits at index 2t+1.
    m.author.kind = i % 2 == 0 ? AuthorKind::kUser : AuthorKind::kModel;
    m.content = Text{corpus.substr(offset, end - offset)};
    text_bytes += end - offset;
    offset = end;
    messages.push_back(std::move(m));
  }

  const BenchFormat format(tokenizer);
  std::printf("# %s, %d turns, %zu text bytes\n",
              vocab_path.empty() ? "byte tokenizer" : "o200k chat tokenizer", turns, text_bytes);

  std::size_t encoded_tokens = 0;
  const double encode_once = best_seconds(repeat, [&] {
    // Reset on each run, so the printed count is that of the last run.
    encoded_tokens = 0;
    for (const Message& m : messages) {
      encoded_tokens += tokenizer->encode_ordinary(m.content->get_if<Text>()->text)->size();
    }
  });

  std::size_t example_tokens = 0, example_count = 0;
  // Any render error ends the program; the token count of an example is the length of its loss
  // weights.
  const auto summarize = [&](const RenderResult<std::vector<TrainingExample>>& examples) {
    if (!examples) {
      std::fprintf(stderr, "%s\n", examples.error().to_string().c_str());
      std::exit(1);
    }
    example_count = examples->size();
    example_tokens = 0;
    for (const TrainingExample& e : *examples) {
      example_tokens += e.per_token_loss_weight_unshifted.size();
    }
  };
  const double with_memo =
      best_seconds(repeat, [&] { summarize(format.by_actions(messages, true)); });
  const double without_memo =
      best_seconds(repeat, [&] { summarize(format.by_actions(messages, false)); });
  const double per_turn = best_seconds(repeat, [&] { summarize(format.render_for_sft(messages)); });

  // The examples the assembly merges: one per model turn, each the whole conversation before
  // it plus the turn.
  std::vector<TrainingExample> per_action;
  for (int t = 0; t < turns; ++t) {
    // first(2t+2) takes the user and model messages of turns 0 to t: 2 messages for t=0, all 100
    // for t=49 with the defaults.
    auto spans = format.render(std::span<const Message>(messages).first(2 * t + 2));
    TrainingExample e;
    // Every token is weighted 1, whatever its role.
    e.per_token_loss_weight_unshifted.assign(total_token_count(*spans), 1.0f);
    for (Span& span : *spans) e.input_token_spans.push_back(TokenSpan{std::move(span)});
    per_action.push_back(std::move(e));
  }
  std::size_t merge_input_tokens = 0;
  for (const auto& e : per_action) merge_input_tokens += e.per_token_loss_weight_unshifted.size();
  // Copies made outside the timing: the merge consumes its input.
  std::vector<std::vector<TrainingExample>> inputs(static_cast<std::size_t>(repeat), per_action);
  std::size_t run = 0;
  const double merge_only =
      best_seconds(repeat, [&] { (void)sft_merge::merge_examples(std::move(inputs[run++])); });

  // The parser over every message's tokens, 20 times.
  std::vector<Rank> sampled;
  // Twenty passes over all messages give enough tokens to make the per-token cost stable.
  for (int r = 0; r < 20; ++r) {
    for (const Message& m : messages) {
      auto ids = tokenizer->encode_ordinary(m.content->get_if<Text>()->text);
      sampled.insert(sampled.end(), ids->begin(), ids->end());
    }
  }
  // Streamed as a server does: the events of each token are taken before the next one.
  CompletionParser parser(std::make_unique<TextParser>(tokenizer));
  std::vector<Update> updates;
  std::size_t events = 0;
  const double feed = best_seconds(repeat, [&] {
    events = 0;
    for (Rank id : sampled) {
      // Cleared before every feed, so `events` counts the updates of each token separately.
      updates.clear();
      (void)parser.feed(id, updates);
      events += updates.size();
    }
    (void)parser.finish(updates);
  });

  const auto line = [&](const char* name, double seconds, std::string detail) {
    // The ratio is against encode_once, the cost of encoding each text once.
    std::printf("%-24s %9.3f ms  %6.2fx  %s\n", name, seconds * 1e3, seconds / encode_once,
                detail.c_str());
  };
  line("encode texts once", encode_once, fmt::format("{} tokens", encoded_tokens));
  // summarize last ran for per_turn during timing, so the memo counts are recomputed before their
  // line is printed.
  summarize(format.by_actions(messages, true));
  line("by actions (memo)", with_memo,
       fmt::format("{} example(s), {} tokens", example_count, example_tokens));
  line("by actions (no memo)", without_memo, "");
  // Restores the per-turn counts after the memo line used the shared variables.
  summarize(format.render_for_sft(messages));
  line("per turn", per_turn,
       fmt::format("{} example(s), {} tokens", example_count, example_tokens));
  line("merge only", merge_only,
       fmt::format("{} examples, {} tokens in", per_action.size(), merge_input_tokens));
  std::printf("%-24s %9.3f ms  %6.1f ns/token  %zu tokens, %zu events\n", "parser feed", feed * 1e3,
              feed * 1e9 / static_cast<double>(sampled.size()), sampled.size(), events);
  return 0;
}
