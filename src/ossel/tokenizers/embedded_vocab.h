// The vocabulary files embedded in the library at build time: rank texts (plain or gzip) and the
// JSON side tables of the Kimi and DeepSeek tokenizers. A file that was absent from the
// vocabulary folder when the library was built is reported as absent, not as a build failure.
#pragma once

#include <cstdint>
#include <string_view>

#include "ossel/base/status.h"

namespace ossel {

enum class EmbeddedVocabFile : std::uint8_t {
  kQwen3Ranks,             // qwen3.tiktoken
  kQwen35Ranks,            // qwen35.tiktoken.gz
  kGlmRanks,               // glm.tiktoken
  kNemotron3Ranks,         // nemotron3.tiktoken
  kKimiRanks,              // kimi.tiktoken.gz
  kDeepSeekRanks,          // deepseek.tiktoken.gz
  kKimiSpecialTokens,      // kimi_special_tokens.json
  kDeepSeekSpecialTokens,  // deepseek_special_tokens.json
  kDeepSeekSplitPatterns,  // deepseek_split_patterns.json
};

// The file's name in the vocabulary folder, e.g. "qwen35.tiktoken.gz".
std::string_view embedded_vocab_file_name(EmbeddedVocabFile file);

// Whether the file was present when the library was built.
bool has_embedded_vocab_file(EmbeddedVocabFile file);

// The file's bytes, exactly as stored (compressed files are not inflated), in the library's
// read-only data: the view is valid for the life of the process. When the file was absent at
// build time: NOT_FOUND "the {vocab_name} vocabulary is absent from this build ({file name} was
// not in the vocabulary folder when the library was built)", where `vocab_name` names the
// family for the message (e.g. "Qwen3.5").
StatusOr<std::string_view> embedded_vocab_bytes(EmbeddedVocabFile file,
                                                std::string_view vocab_name);

}  // namespace ossel
