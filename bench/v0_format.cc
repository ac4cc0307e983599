// v0_format: the OSSELv0 renderer and parser on the o200k chat tokenizer, each against the bare
// tokenizer work on the same text, in one run.
//
//   v0_format [--corpus DIR] [--vocab DIR] [--messages N] [--repeat R]
//
// Rendering: a conversation of N messages (default 400) cut from the corpus files (English,
// Python, German, Chinese, C in turn): users, named tools and the model answering with thinking,
// text and now and then a tool call, after a system message with a tool declaration. Lines,
// best of R runs each:
//   render        render (the spans of every piece, not merged)
//   completion    render_for_completion of the whole conversation
//   sft           render_for_sft (one example weighting every model turn)
// against encode_ordinary of the same texts, each payload encoded on its own as the renderer
// encodes it (names, texts, and the written call and declaration JSON). Measured: 1.11x, 1.16x
// and 1.25x with these pieces (about 85 tokens a message); the cost of a message beyond its
// encode is fixed (its spans, the call JSON) and the assembly's weights and merge add to SFT, so
// with messages of about 48 tokens (corpus paragraphs) the same lines read 1.23x, 1.31x, 1.45x.
//
// Parsing: sampled completions of about 1k and 32k tokens (thinking, text and a JSON tool call,
// repeated, then the end of sampling), fed and finished through CompletionParser, against
// ChatTokenizer::decode of the same ids, in ns per token. A 32k parse can cost twice its
// steady rate when the allocator hands the memory of each parse back to the system between
// runs (measured under load: 284 against 138 ns per token with MALLOC_TRIM_THRESHOLD_ raised,
// and the Qwen parser's first 32k parse alike); the parser's own work per token is constant.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "bench_timing.h"
#include "ossel/base/json.h"
#include "ossel/chat/completion_parser.h"
#include "ossel/formats/v0/v0_parser.h"
#include "ossel/formats/v0/v0_renderer.h"
#include "ossel/media/black_padded_image_tokenizer.h"
#include "ossel/tokenizers/public_core_bpe.h"

namespace {

using namespace ossel;
using bench::best_seconds;
using bench::message;
using bench::TextSource;

Message named(Message message, std::string name) {
  message.author.name = std::move(name);
  return message;
}

std::vector<Message> conversation(TextSource& source, std::size_t count) {
  const std::string params =
      R"({"type": "object", "properties": {"query": {"type": "string", "description": "What to)"
      R"( look for"}, "limit": {"type": "integer"}}, "required": ["query"]})";
  std::vector<Message> messages = {
      message(AuthorKind::kSystem, Text{"You are a careful assistant."}),
      message(AuthorKind::kSystem, ToolDeclareJson{{{"function", "search", "Search.", params}}})};
  for (std::size_t i = 0; messages.size() < count; ++i) {
    switch (i % 5) {
      case 0:
        messages.push_back(named(message(AuthorKind::kUser, Text{source.next(480)}), "Ann"));
        break;
      case 1:
        messages.push_back(message(AuthorKind::kModel, Thinking{source.next(400)}));
        break;
      case 2:
        messages.push_back(message(AuthorKind::kModel, Text{source.next(320)}));
        break;
      case 3:
        messages.push_back(message(
            AuthorKind::kModel,
            InvokeTool::structured(StructuredToolCall{
                "search", {{"query", json::quote(source.next(60))}, {"limit", "5"}}, {}, {}})));
        break;
      default:
        messages.push_back(named(message(AuthorKind::kTool, Text{source.next(400)}), "search"));
        break;
    }
  }
  return messages;
}

// The texts the renderer encodes with encode_ordinary: author names and payloads.
std::vector<std::string> encoded_texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) {
    if (m.author.name.has_value()) out.push_back(*m.author.name);
    auto pieces = v0::content_payload_pieces(*m.content, "Thinking effort level:");
    if (!pieces) std::abort();
    for (const RenderPiece& piece : *pieces) {
      if (const auto* text = std::get_if<RenderPiece::Text>(&piece.value)) out.push_back(text->text);
    }
  }
  return out;
}

// One sampled completion of at least `min_tokens` tokens.
std::vector<Rank> completion(const ChatTokenizer& t, TextSource& source, std::size_t min_tokens) {
  auto special = [&](std::string_view name) { return *t.encode_special(name); };
  std::vector<Rank> ids;
  auto append = [&](const std::string& text) {
    auto encoded = *t.encode_ordinary(text);
    ids.insert(ids.end(), encoded.begin(), encoded.end());
  };
  while (ids.size() < min_tokens) {
    ids.push_back(special("message_model"));
    ids.push_back(special("content_thinking"));
    append(source.next(1200));
    ids.push_back(special("end_message"));
    ids.push_back(special("message_model"));
    ids.push_back(special("content_text"));
    append(source.next(800));
    ids.push_back(special("end_message"));
    ids.push_back(special("content_invoke_tool_json"));
    append("{\"name\":\"search\",\"args\":{\"limit\":5,\"query\":" +
           json::quote(source.next(60)) + "}}");
    ids.push_back(special("end_message"));
  }
  ids.push_back(special("content_model_end_sampling"));
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = "../shared/corpus";
  std::string vocab = "../shared/vocab";
  std::size_t count = 400;
  int repeat = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--corpus") {
      corpus = argv[i + 1];
    } else if (arg == "--vocab") {
      vocab = argv[i + 1];
    } else if (arg == "--messages") {
      count = std::stoul(argv[i + 1]);
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::stoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: v0_format [--corpus DIR] [--vocab DIR] [--messages N] "
                           "[--repeat R]\n");
      return 2;
    }
  }
  const std::string rank_text = bench::read_bytes(vocab + "/o200k_base.tiktoken");
  auto built = build_o200k_base_chat_tokenizer(rank_text);
  if (!built) {
    std::fprintf(stderr, "o200k chat tokenizer: %s\n", built.error().to_string().c_str());
    return 1;
  }
  const SharedTokenizer tokenizer = std::make_shared<const PublicCoreBPEEncoder>(std::move(*built));
  TextSource source(corpus);
  if (source.empty()) {
    std::fprintf(stderr, "no corpus files under %s\n", corpus.c_str());
    return 1;
  }
  // The model classes' renderer but for the audio tokenizer, which resamples through the
  // interpreter: the conversation holds no audio, and so the benchmark links without Python.
  const V0Renderer renderer =
      V0Renderer(tokenizer).with_image_tokenizer(std::make_shared<BlackPaddedImageTokenizer>());
  const std::vector<Message> messages = conversation(source, count);

  const std::vector<std::string> payloads = encoded_texts(messages);
  const double encode = bench::encode_texts_seconds(*tokenizer, payloads, repeat);
  std::printf("render: %zu messages\n", messages.size());
  auto prompt = renderer.render_for_completion(messages);
  if (!prompt) {
    std::fprintf(stderr, "%s\n", prompt.error().to_string().c_str());
    return 1;
  }
  const double render_s = best_seconds(repeat, [&] {
    if (!renderer.render(messages)) std::abort();
  });
  bench::report("render", render_s, encode, total_token_count(*prompt), "encode_ordinary");
  const double completion_s = best_seconds(repeat, [&] {
    if (!renderer.render_for_completion(messages)) std::abort();
  });
  bench::report("completion", completion_s, encode, total_token_count(*prompt),
                "encode_ordinary");
  auto examples = renderer.render_for_sft(messages);
  if (!examples || examples->size() != 1) std::abort();
  const double sft_s = best_seconds(repeat, [&] {
    if (!renderer.render_for_sft(messages)) std::abort();
  });
  bench::report("sft", sft_s, encode, examples->front().per_token_loss_weight_unshifted.size(),
                "encode_ordinary");

  std::printf("parse: %8s %16s %17s %7s\n", "tokens", "parse ns/token", "decode ns/token",
              "ratio");
  for (std::size_t size : {std::size_t{1000}, std::size_t{32000}}) {
    const std::vector<Rank> ids = completion(*tokenizer, source, size);
    CompletionParser parser(std::make_unique<V0Parser>(tokenizer));
    const auto [parse, message_count] = bench::time_parse(parser, ids, repeat);
    const double decode = best_seconds(repeat, [&] {
      if (!tokenizer->decode(ids)) std::abort();
    });
    const double n = static_cast<double>(ids.size());
    std::printf("       %8zu %16.1f %17.1f %7.2f   (%zu messages)\n", ids.size(), parse / n * 1e9,
                decode / n * 1e9, parse / decode, message_count);
  }
  return 0;
}
