// Embeds the vocabulary files with the assembler's .incbin: each present file gets a begin and an
// end symbol in read-only data. CMake defines OSSEL_HAVE_VOCAB_<NAME> for each file it found in
// OSSEL_VOCAB_DIR and makes this file depend on them, so a changed vocabulary rebuilds it.
#include "ossel/tokenizers/embedded_vocab.h"

#include <fmt/format.h>

#include <array>

#include "ossel/tokenizers/embed_file.h"

#ifndef OSSEL_VOCAB_DIR
#error "OSSEL_VOCAB_DIR must name the vocabulary folder"
#endif

#if defined(OSSEL_HAVE_VOCAB_QWEN3)
// Each block here and its row in kFiles below sit under the same OSSEL_HAVE_VOCAB_ guard. The row
// names the symbol's _begin and _end arrays that this macro declares, so a row without its block
// does not compile.
OSSEL_EMBED_FILE(ossel_vocab_qwen3, OSSEL_VOCAB_DIR "/qwen3.tiktoken")
#endif
#if defined(OSSEL_HAVE_VOCAB_QWEN35)
OSSEL_EMBED_FILE(ossel_vocab_qwen35, OSSEL_VOCAB_DIR "/qwen35.tiktoken.gz")
#endif
#if defined(OSSEL_HAVE_VOCAB_GLM)
OSSEL_EMBED_FILE(ossel_vocab_glm, OSSEL_VOCAB_DIR "/glm.tiktoken")
#endif
#if defined(OSSEL_HAVE_VOCAB_NEMOTRON3)
OSSEL_EMBED_FILE(ossel_vocab_nemotron3, OSSEL_VOCAB_DIR "/nemotron3.tiktoken")
#endif
#if defined(OSSEL_HAVE_VOCAB_KIMI)
OSSEL_EMBED_FILE(ossel_vocab_kimi, OSSEL_VOCAB_DIR "/kimi.tiktoken.gz")
#endif
#if defined(OSSEL_HAVE_VOCAB_DEEPSEEK)
OSSEL_EMBED_FILE(ossel_vocab_deepseek, OSSEL_VOCAB_DIR "/deepseek.tiktoken.gz")
#endif
#if defined(OSSEL_HAVE_VOCAB_KIMI_SPECIAL_TOKENS)
OSSEL_EMBED_FILE(ossel_vocab_kimi_special_tokens, OSSEL_VOCAB_DIR "/kimi_special_tokens.json")
#endif
#if defined(OSSEL_HAVE_VOCAB_DEEPSEEK_SPECIAL_TOKENS)
OSSEL_EMBED_FILE(ossel_vocab_deepseek_special_tokens, OSSEL_VOCAB_DIR "/deepseek_special_tokens.json")
#endif
#if defined(OSSEL_HAVE_VOCAB_DEEPSEEK_SPLIT_PATTERNS)
OSSEL_EMBED_FILE(ossel_vocab_deepseek_split_patterns, OSSEL_VOCAB_DIR "/deepseek_split_patterns.json")
#endif

namespace ossel {
namespace {

// One row of the file table: the file's name in the vocabulary folder and the byte range between
// its embedded begin and end symbols.
struct FileEntry {
  std::string_view file_name;
  const char* begin;  // nullptr: absent from this build
  // One past the last byte, so end - begin is the file's size. For an absent file this is null
  // together with begin.
  const char* end;
};

// Pastes the symbol's _begin and _end arrays, which decay to pointers. This form only compiles
// where OSSEL_EMBED_FILE declared those symbols above.
#define OSSEL_FILE_ENTRY(symbol, file_name) \
  FileEntry { file_name, symbol##_begin, symbol##_end }
// A row for a file missing at build time. Lookups still answer its name, has_embedded_vocab_file
// reports false and embedded_vocab_bytes returns NOT_FOUND.
#define OSSEL_ABSENT_ENTRY(file_name) \
  FileEntry { file_name, nullptr, nullptr }

// In EmbeddedVocabFile order.
const std::array<FileEntry, 9> kFiles = {
#if defined(OSSEL_HAVE_VOCAB_QWEN3)
    OSSEL_FILE_ENTRY(ossel_vocab_qwen3, "qwen3.tiktoken"),
#else
    OSSEL_ABSENT_ENTRY("qwen3.tiktoken"),
#endif
#if defined(OSSEL_HAVE_VOCAB_QWEN35)
    OSSEL_FILE_ENTRY(ossel_vocab_qwen35, "qwen35.tiktoken.gz"),
#else
    OSSEL_ABSENT_ENTRY("qwen35.tiktoken.gz"),
#endif
#if defined(OSSEL_HAVE_VOCAB_GLM)
    OSSEL_FILE_ENTRY(ossel_vocab_glm, "glm.tiktoken"),
#else
    OSSEL_ABSENT_ENTRY("glm.tiktoken"),
#endif
#if defined(OSSEL_HAVE_VOCAB_NEMOTRON3)
    OSSEL_FILE_ENTRY(ossel_vocab_nemotron3, "nemotron3.tiktoken"),
#else
    OSSEL_ABSENT_ENTRY("nemotron3.tiktoken"),
#endif
#if defined(OSSEL_HAVE_VOCAB_KIMI)
    OSSEL_FILE_ENTRY(ossel_vocab_kimi, "kimi.tiktoken.gz"),
#else
    OSSEL_ABSENT_ENTRY("kimi.tiktoken.gz"),
#endif
#if defined(OSSEL_HAVE_VOCAB_DEEPSEEK)
    OSSEL_FILE_ENTRY(ossel_vocab_deepseek, "deepseek.tiktoken.gz"),
#else
    OSSEL_ABSENT_ENTRY("deepseek.tiktoken.gz"),
#endif
#if defined(OSSEL_HAVE_VOCAB_KIMI_SPECIAL_TOKENS)
    OSSEL_FILE_ENTRY(ossel_vocab_kimi_special_tokens, "kimi_special_tokens.json"),
#else
    OSSEL_ABSENT_ENTRY("kimi_special_tokens.json"),
#endif
#if defined(OSSEL_HAVE_VOCAB_DEEPSEEK_SPECIAL_TOKENS)
    OSSEL_FILE_ENTRY(ossel_vocab_deepseek_special_tokens, "deepseek_special_tokens.json"),
#else
    OSSEL_ABSENT_ENTRY("deepseek_special_tokens.json"),
#endif
#if defined(OSSEL_HAVE_VOCAB_DEEPSEEK_SPLIT_PATTERNS)
    OSSEL_FILE_ENTRY(ossel_vocab_deepseek_split_patterns, "deepseek_split_patterns.json"),
#else
    OSSEL_ABSENT_ENTRY("deepseek_split_patterns.json"),
#endif
};

// Indexes the table by the enumerator's value, since kFiles is kept in enum order. The modulo
// keeps a value cast from an out-of-range integer inside the table: 9 % 9 maps to row 0,
// qwen3.tiktoken.
const FileEntry& entry_of(EmbeddedVocabFile file) {
  return kFiles[static_cast<std::size_t>(file) % kFiles.size()];
}

}  // namespace

// The name comes from the table, so it is answered even for a file absent from this build.
std::string_view embedded_vocab_file_name(EmbeddedVocabFile file) {
  return entry_of(file).file_name;
}

// Presence is judged by begin alone, because a row sets both pointers or neither.
bool has_embedded_vocab_file(EmbeddedVocabFile file) { return entry_of(file).begin != nullptr; }

// Returns a view straight onto the embedded read-only bytes, with nothing copied or inflated.
// vocab_name only feeds the NOT_FOUND message.
StatusOr<std::string_view> embedded_vocab_bytes(EmbeddedVocabFile file,
                                                std::string_view vocab_name) {
  const FileEntry& entry = entry_of(file);
  if (entry.begin == nullptr) {
    return std::unexpected(Status(
        StatusCanonical::kNotFound,
        fmt::format("the {} vocabulary is absent from this build ({} was not in the vocabulary "
                    "folder when the library was built)",
                    vocab_name, entry.file_name)));
  }
  // The size is the distance between the two symbols. For example, begin at address 0x100 and end
  // at 0x180 give a 128-byte view holding exactly the file's bytes.
  return std::string_view(entry.begin, static_cast<std::size_t>(entry.end - entry.begin));
}

}  // namespace ossel
