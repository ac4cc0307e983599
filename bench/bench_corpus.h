// Conversations for the benchmark programs: consecutive pieces of the shared corpus files as
// message texts, messages in a few words, the long agentic conversation of the format
// benchmarks and their options, the ids and text runs of rendered spans, the baseline the
// renderers are measured against (encoding those texts once), and the timing of a parse.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_timing.h"
#include "ossel/base/json.h"
#include "ossel/base/utf8.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/chat/message.h"
#include "ossel/chat/span.h"
#include "ossel/tokenizers/chat_tokenizer.h"

namespace ossel::bench {

// Hands out consecutive pieces of the corpus files (English, Python, German, Chinese, C in
// turn), each cut at a character boundary, cycling through the files.
// The bytes of the file at `path`; empty when it cannot be read.
inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class TextSource {
 public:
  // The corpus files of `dir`; those that are missing or empty are left out.
  explicit TextSource(const std::string& dir) {
    for (const char* name : {"en.txt", "code_py.txt", "de.txt", "zh.txt", "code_c.txt"}) {
      std::string text = read_bytes(dir + "/" + name);
      if (!text.empty()) files_.push_back(std::move(text));
    }
    offsets_.assign(files_.size(), 0);
  }
  // `texts` in turn in place of the corpus files.
  explicit TextSource(std::vector<std::string> texts) : files_(std::move(texts)) {
    offsets_.assign(files_.size(), 0);
  }
  bool empty() const { return files_.empty(); }

  std::string next(std::size_t bytes) {
    const std::size_t f = turn_++ % files_.size();
    const std::string& file = files_[f];
    std::size_t begin = offsets_[f];
    if (begin + bytes >= file.size()) begin = 0;
    std::size_t end = utf8::prev_char_boundary(file, std::min(file.size(), begin + bytes));
    offsets_[f] = end;
    return file.substr(begin, end - begin);
  }

 private:
  std::vector<std::string> files_;
  std::vector<std::size_t> offsets_;
  std::size_t turn_ = 0;
};

// A message of `kind` without name, channel or metadata.
inline Message message(AuthorKind kind, Content content) {
  return Message{Author{kind, std::nullopt}, "", std::nullopt, std::nullopt,
                 SharedContent(std::move(content))};
}

// The options of the conversation benchmarks: --corpus DIR (default ../shared/corpus),
// --rounds N (default 50), --repeat R (default 5, at least 1).
struct ConversationArgs {
  std::string corpus = "../shared/corpus";
  int rounds = 50;
  int repeat = 5;
};
inline ConversationArgs conversation_args(int argc, char** argv) {
  ConversationArgs args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--corpus") args.corpus = argv[i + 1];
    if (arg == "--rounds") args.rounds = std::stoi(argv[i + 1]);
    if (arg == "--repeat") args.repeat = std::max(1, std::stoi(argv[i + 1]));
  }
  return args;
}

// How agentic_conversation varies for a format: what it leaves out, and the size of its texts.
struct AgenticShape {
  bool declares_tools = true;
  // Without thinking, the texts the thinking messages would hold are drawn all the same, so
  // that the other messages hold the same texts.
  bool has_thinking = true;
  bool has_call_ids = true;
  // Piece sizes in bytes are `scale` times 480, 400, 120, 40, 400, 240 and 320.
  double scale = 1.0;
};

// A long agentic conversation: a system message and a declaration of two tools, then `rounds`
// rounds of four turns: a user question, a model turn with thinking, a short text and a call
// of "search" (id "functions.search:{round}"), the tool's result answering that id, and a
// model answer with thinking. Piece sizes in bytes are 480, 400, 120, 40, 400, 240 and 320 in
// that order (times shape.scale).
inline std::vector<Message> agentic_conversation(TextSource& source, int rounds,
                                                 AgenticShape shape = {}) {
  auto next = [&](std::size_t bytes) {
    return source.next(static_cast<std::size_t>(static_cast<double>(bytes) * shape.scale));
  };
  const std::string params =
      R"({"type": "object", "properties": {"query": {"type": "string", "description": "What to)"
      R"( look for"}, "limit": {"type": "integer"}}, "required": ["query"]})";
  std::vector<Message> messages = {
      message(AuthorKind::kSystem, Text{"You are a careful assistant."})};
  if (shape.declares_tools) {
    messages.push_back(
        message(AuthorKind::kSystem,
                ToolDeclareJson{{{"function", "search", "Search the documents.", params},
                                 {"function", "read_file", "Read a file.", params}}}));
  }
  auto thinking = [&](std::size_t bytes) {
    std::string text = next(bytes);
    if (shape.has_thinking) messages.push_back(message(AuthorKind::kModel, Thinking{text}));
  };
  for (int round = 0; round < rounds; ++round) {
    std::optional<std::string> id;
    if (shape.has_call_ids) id = fmt::format("functions.search:{}", round);
    messages.push_back(message(AuthorKind::kUser, Text{next(480)}));
    thinking(400);
    messages.push_back(message(AuthorKind::kModel, Text{next(120)}));
    messages.push_back(message(
        AuthorKind::kModel,
        InvokeTool::structured(StructuredToolCall{
            "search", {{"query", json::quote(next(40))}, {"limit", "5"}}, {}, id})));
    Message result = message(AuthorKind::kTool, Text{next(400)});
    if (id) result.message_metadata = MessageMetadata{.tool_call_id = id};
    messages.push_back(std::move(result));
    thinking(240);
    messages.push_back(message(AuthorKind::kModel, Text{next(320)}));
  }
  return messages;
}

// The ids of the text spans, in order.
inline std::vector<Rank> ids_of(std::span<const Span> spans) {
  std::vector<Rank> ids;
  for (const Span& span : spans) {
    if (const auto* text = span.get_if<EncodedTextTokenSpan>()) {
      ids.insert(ids.end(), text->tokens.begin(), text->tokens.end());
    }
  }
  return ids;
}

inline std::vector<Span> spans_of(const TrainingExample& example) {
  std::vector<Span> spans;
  for (const TokenSpan& s : example.input_token_spans) spans.push_back(s.span);
  return spans;
}

// The ordinary text runs between the special tokens of `ids`, decoded.
inline std::vector<std::string> text_runs(const ChatTokenizer& tokenizer,
                                          std::span<const Rank> ids) {
  std::vector<std::string> runs;
  std::vector<Rank> run;
  auto flush = [&] {
    if (run.empty()) return;
    runs.push_back(*tokenizer.decode(run));
    run.clear();
  };
  for (Rank id : ids) {
    if (tokenizer.is_special_token(id)) {
      flush();
    } else {
      run.push_back(id);
    }
  }
  flush();
  return runs;
}

// The best of `repeat` times of encoding each of `texts` as ordinary text, the baseline a render
// is measured against; aborts when one fails.
inline double encode_texts_seconds(const ChatTokenizer& tokenizer,
                                   const std::vector<std::string>& texts, int repeat) {
  return best_seconds(repeat, [&] {
    for (const std::string& text : texts) {
      if (!tokenizer.encode_ordinary(text)) std::abort();
    }
  });
}

// The best time of a parse of sampled ids and the number of messages it gave.
struct ParseTiming {
  double seconds = 0;
  std::size_t message_count = 0;
};

// The best of `repeat` times of parser.parse_tokens(ids); a parse error ends the program with its
// message.
inline ParseTiming time_parse(CompletionParser& parser, const std::vector<Rank>& ids, int repeat) {
  ParseTiming timing;
  timing.seconds = best_seconds(repeat, [&] {
    auto messages = parser.parse_tokens(ids);
    if (!messages) {
      std::fprintf(stderr, "%s\n", messages.error().message().c_str());
      std::exit(1);
    }
    timing.message_count = messages->size();
  });
  return timing;
}

}  // namespace ossel::bench
