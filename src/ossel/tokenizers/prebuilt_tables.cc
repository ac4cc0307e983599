// Embeds the tables files that the build computed (tools/vocab_tables.cc) with the assembler's
// .incbin, as embedded_vocab.cc embeds the vocabulary files. CMake defines
// OSSEL_HAVE_TABLES_<NAME> for each file it computes and makes this file depend on them.
#include "ossel/tokenizers/prebuilt_tables.h"

#include <array>

#include "ossel/tokenizers/embed_file.h"
#include "ossel/tokenizers/gzip.h"
#include "ossel/tokenizers/rank_text.h"
#include "ossel/tokenizers/vocab_tables_image.h"

#if defined(OSSEL_HAVE_TABLES_QWEN3)
OSSEL_EMBED_FILE(ossel_tables_qwen3, OSSEL_TABLES_DIR "/qwen3.tables")
#endif
#if defined(OSSEL_HAVE_TABLES_QWEN35)
OSSEL_EMBED_FILE(ossel_tables_qwen35, OSSEL_TABLES_DIR "/qwen35.tables")
#endif
#if defined(OSSEL_HAVE_TABLES_GLM)
OSSEL_EMBED_FILE(ossel_tables_glm, OSSEL_TABLES_DIR "/glm.tables")
#endif
#if defined(OSSEL_HAVE_TABLES_NEMOTRON3)
OSSEL_EMBED_FILE(ossel_tables_nemotron3, OSSEL_TABLES_DIR "/nemotron3.tables")
#endif
#if defined(OSSEL_HAVE_TABLES_KIMI)
OSSEL_EMBED_FILE(ossel_tables_kimi, OSSEL_TABLES_DIR "/kimi.tables")
#endif
#if defined(OSSEL_HAVE_TABLES_DEEPSEEK)
OSSEL_EMBED_FILE(ossel_tables_deepseek, OSSEL_TABLES_DIR "/deepseek.tables")
#endif
#if defined(OSSEL_HAVE_TABLES_O200K)
OSSEL_EMBED_FILE(ossel_tables_o200k, OSSEL_TABLES_DIR "/o200k.tables")
#endif

namespace ossel {
namespace {

#define OSSEL_TABLES_ENTRY(symbol)                                        \
  std::string_view(symbol##_begin, static_cast<std::size_t>(symbol##_end - \
                                                            symbol##_begin))

const std::string_view kFiles[] = {
#if defined(OSSEL_HAVE_TABLES_QWEN3)
    OSSEL_TABLES_ENTRY(ossel_tables_qwen3),
#endif
#if defined(OSSEL_HAVE_TABLES_QWEN35)
    OSSEL_TABLES_ENTRY(ossel_tables_qwen35),
#endif
#if defined(OSSEL_HAVE_TABLES_GLM)
    OSSEL_TABLES_ENTRY(ossel_tables_glm),
#endif
#if defined(OSSEL_HAVE_TABLES_NEMOTRON3)
    OSSEL_TABLES_ENTRY(ossel_tables_nemotron3),
#endif
#if defined(OSSEL_HAVE_TABLES_KIMI)
    OSSEL_TABLES_ENTRY(ossel_tables_kimi),
#endif
#if defined(OSSEL_HAVE_TABLES_DEEPSEEK)
    OSSEL_TABLES_ENTRY(ossel_tables_deepseek),
#endif
#if defined(OSSEL_HAVE_TABLES_O200K)
    OSSEL_TABLES_ENTRY(ossel_tables_o200k),
#endif
    std::string_view(),  // keeps the array non-empty in a build without vocabularies
};

}  // namespace

std::optional<bpe::VocabTables> prebuilt_vocab_tables(std::string_view source) {
  std::optional<VocabSourceKey> source_key;
  for (std::string_view file : kFiles) {
    std::optional<VocabSourceKey> key = vocab_tables_file_key(file);
    // Hashing the source (about 1 ms per MB) only once a file of its length is found.
    if (!key || key->size != source.size()) continue;
    if (!source_key) source_key = vocab_source_key(source);
    if (*key == *source_key) return read_vocab_tables_file(file);
  }
  return std::nullopt;
}

namespace {

StatusOr<bpe::VocabTables> parsed_tables(std::string_view rank_text) {
  auto ranks = parse_rank_text(rank_text);
  if (!ranks) return std::unexpected(std::move(ranks.error()));
  return bpe::VocabTables{std::move(*ranks), std::nullopt};
}

}  // namespace

StatusOr<bpe::VocabTables> vocab_tables_from_rank_text(std::string_view rank_text) {
  if (auto tables = prebuilt_vocab_tables(rank_text)) return std::move(*tables);
  return parsed_tables(rank_text);
}

StatusOr<bpe::VocabTables> vocab_tables_from_gzip_rank_text(std::string_view compressed,
                                                            std::string_view context) {
  if (auto tables = prebuilt_vocab_tables(compressed)) return std::move(*tables);
  // The inflated text lives only for the parse.
  auto text = with_context(gunzip(compressed), std::string(context));
  if (!text) return std::unexpected(std::move(text.error()));
  return parsed_tables(*text);
}

}  // namespace ossel
