// The engine tables of the shipped vocabularies, computed when the library was built and
// embedded in it, and the loaders that take them instead of computing the tables again.
//
// Computing a vocabulary's tables (parsing the rank text, the hash table, the backtracking
// encoder's merges and trie) takes 30-300 ms per vocabulary; loading them from the embedded
// files takes a few. The embedded files are keyed by the bytes of the vocabulary file they were
// computed from, so a loader uses them only for exactly those bytes: the embedded rank texts,
// and the o200k_base data file as shipped. Any other text is parsed as before.
#pragma once

#include <optional>
#include <string_view>

#include "ossel/base/status.h"
#include "ossel/bpe/core_bpe.h"

namespace ossel {

// The tables computed from exactly these vocabulary-file bytes when the library was built, or
// nothing.
std::optional<bpe::VocabTables> prebuilt_vocab_tables(std::string_view source);

// The tables of a rank text: the prebuilt ones for its bytes, else parse_rank_text's map (with
// its failures; the backtracking encoder is then left to the engine).
StatusOr<bpe::VocabTables> vocab_tables_from_rank_text(std::string_view rank_text);

// As vocab_tables_from_rank_text for a gzip-compressed rank text, keyed by the compressed
// bytes; a text that must be parsed is inflated first, a failure of which carries `context`.
StatusOr<bpe::VocabTables> vocab_tables_from_gzip_rank_text(std::string_view compressed,
                                                            std::string_view context);

}  // namespace ossel
