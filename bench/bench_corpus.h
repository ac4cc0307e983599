// Conversations for the benchmark programs: consecutive pieces of the shared corpus files as
// message texts, messages in a few words, the long agentic conversation of the format
// benchmarks and their options, the ids of rendered spans, and the report line of a render
// benchmark.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "ossel/base/json.h"
#include "ossel/base/utf8.h"
#include "ossel/chat/message.h"
#include "ossel/chat/span.h"

namespace ossel::bench {

// Hands out consecutive pieces of the corpus files (English, Python, German, Chinese, C in
// turn), each cut at a character boundary, cycling through the files.
class TextSource {
 public:
  explicit TextSource(const std::string& dir) {
    for (const char* name : {"en.txt", "code_py.txt", "de.txt", "zh.txt", "code_c.txt"}) {
      std::ifstream in(dir + "/" + name, std::ios::binary);
      std::stringstream buffer;
      buffer << in.rdbuf();
      if (!buffer.str().empty()) files_.push_back(buffer.str());
    }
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
// --rounds N (default 50), --repeat R (default 5).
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
    if (arg == "--repeat") args.repeat = std::stoi(argv[i + 1]);
  }
  return args;
}

// A long agentic conversation: a system message and a declaration of two tools, then `rounds`
// rounds of four turns: a user question, a model turn with thinking, a short text and a call
// of "search" (id "functions.search:{round}"), the tool's result answering that id, and a
// model answer with thinking. Piece sizes in bytes are `scale` times 480, 400, 120, 40, 400,
// 240 and 320 in that order.
inline std::vector<Message> agentic_conversation(TextSource& source, int rounds,
                                                 double scale = 1.0) {
  auto next = [&](std::size_t bytes) {
    return source.next(static_cast<std::size_t>(static_cast<double>(bytes) * scale));
  };
  const std::string params =
      R"({"type": "object", "properties": {"query": {"type": "string", "description": "What to)"
      R"( look for"}, "limit": {"type": "integer"}}, "required": ["query"]})";
  std::vector<Message> messages = {
      message(AuthorKind::kSystem, Text{"You are a careful assistant."}),
      message(AuthorKind::kSystem,
              ToolDeclareJson{{{"function", "search", "Search the documents.", params},
                               {"function", "read_file", "Read a file.", params}}})};
  for (int round = 0; round < rounds; ++round) {
    const std::string id = fmt::format("functions.search:{}", round);
    messages.push_back(message(AuthorKind::kUser, Text{next(480)}));
    messages.push_back(message(AuthorKind::kModel, Thinking{next(400)}));
    messages.push_back(message(AuthorKind::kModel, Text{next(120)}));
    messages.push_back(message(
        AuthorKind::kModel,
        InvokeTool::structured(StructuredToolCall{
            "search", {{"query", json::quote(next(40))}, {"limit", "5"}}, {}, id})));
    Message result = message(AuthorKind::kTool, Text{next(400)});
    result.message_metadata = MessageMetadata{.tool_call_id = id};
    messages.push_back(std::move(result));
    messages.push_back(message(AuthorKind::kModel, Thinking{next(240)}));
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

// One line of a render benchmark: the render's time beside its baseline (the encode of its
// text), their ratio and the tokens rendered.
inline void report(const char* label, double seconds, double baseline, std::size_t tokens) {
  std::printf("  %-12s %9.3f ms  encode %9.3f ms  ratio %5.2fx  (%zu tokens)\n", label,
              seconds * 1e3, baseline * 1e3, seconds / baseline, tokens);
}

}  // namespace ossel::bench
