// The long agentic conversation the renderer benchmarks time, and their report line: a system
// message with two tool declarations, then rounds of a user question, a model turn with
// thinking, a short text and a tool call, a tool result, and a model answer with thinking, the
// texts cut from the corpus files by bench_corpus.h's TextSource.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "ossel/base/json.h"
#include "ossel/chat/message.h"

namespace ossel::bench {

// Rounds of seven messages each after the two system messages (50 rounds: 200 turns).
inline std::vector<Message> agentic_conversation(TextSource& source, int rounds) {
  const std::string params =
      R"({"type": "object", "properties": {"query": {"type": "string", "description": "What to)"
      R"( look for"}, "limit": {"type": "integer"}}, "required": ["query"]})";
  std::vector<Message> messages = {
      message(AuthorKind::kSystem, Text{"You are a careful assistant."}),
      message(AuthorKind::kSystem,
              ToolDeclareJson{{{"function", "search", "Search the documents.", params},
                               {"function", "read_file", "Read a file.", params}}})};
  for (int round = 0; round < rounds; ++round) {
    messages.push_back(message(AuthorKind::kUser, Text{source.next(480)}));
    messages.push_back(message(AuthorKind::kModel, Thinking{source.next(400)}));
    messages.push_back(message(AuthorKind::kModel, Text{source.next(120)}));
    std::string query;
    json::append_quoted(query, source.next(40));
    messages.push_back(message(
        AuthorKind::kModel, InvokeTool::structured(StructuredToolCall{
                                "search", {{"query", query}, {"limit", "5"}}, {}, {}})));
    messages.push_back(message(AuthorKind::kTool, Text{source.next(400)}));
    messages.push_back(message(AuthorKind::kModel, Thinking{source.next(240)}));
    messages.push_back(message(AuthorKind::kModel, Text{source.next(320)}));
  }
  return messages;
}

// One line of a render benchmark: the render's time beside its baseline (the encode of its
// text), their ratio and the tokens rendered.
inline void report(const char* label, double seconds, double baseline, std::size_t tokens) {
  std::printf("  %-12s %9.3f ms  encode %9.3f ms  ratio %5.2fx  (%zu tokens)\n", label,
              seconds * 1e3, baseline * 1e3, seconds / baseline, tokens);
}

}  // namespace ossel::bench
