/*
 * Builds and parses tables files: a header of four 64-bit words (the format word, then the
 * source's size, its SipHash-1-3 and the engine's byte hash), followed by the tables' own image.
 * vocab_tables_file writes the header in the same order that read_header reads it, so a change to
 * one must be made in the other too. Readers check only the format word and that the header could
 * be read. Comparing the key with the vocabulary at hand is left to the caller, who gets it from
 * vocab_tables_file_key before calling read_vocab_tables_file.
 */
#include "ossel/tokenizers/vocab_tables_image.h"

#include <cstring>
#include <span>

#include "ossel/base/siphash.h"
#include "ossel/bpe/table_image.h"

namespace ossel {
namespace {

// "OSSELVT" and the format's version; a file of another version is not read.
constexpr std::uint64_t kMagic = 0x0154564c4553534full;
// The fixed SipHash key; changing either word changes the sip_hash of sources, so files already
// written no longer match.
constexpr std::uint64_t kSipKey0 = 0x6f7373656c766f63ull;
constexpr std::uint64_t kSipKey1 = 0x61627461626c6573ull;

// The reader's state is checked once, after all three key words.
std::optional<VocabSourceKey> read_header(bpe::TableImageReader& in) {
  if (in.get_word() != kMagic) return std::nullopt;
  VocabSourceKey key;
  key.size = in.get_word();
  key.sip_hash = in.get_word();
  key.byte_hash = in.get_word();
  if (!in.ok()) return std::nullopt;
  return key;
}

}  // namespace

VocabSourceKey vocab_source_key(std::string_view source) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(source.data()),
                                            source.size());
  return VocabSourceKey{source.size(), siphash13(kSipKey0, kSipKey1, bytes),
                        bpe::detail::hash_bytes(source)};
}

std::string vocab_tables_file(std::string_view source, const bpe::VocabTables& tables) {
  const VocabSourceKey key = vocab_source_key(source);
  bpe::TableImageWriter out;
  out.put_word(kMagic);
  out.put_word(key.size);
  out.put_word(key.sip_hash);
  out.put_word(key.byte_hash);
  tables.save(out);
  return out.bytes();
}

std::optional<VocabSourceKey> vocab_tables_file_key(std::string_view file) {
  bpe::TableImageReader in(file);
  return read_header(in);
}

std::optional<bpe::VocabTables> read_vocab_tables_file(std::string_view file) {
  bpe::TableImageReader in(file);
  if (!read_header(in)) return std::nullopt;
  // load continues from just past the header, so the header must be consumed first even though its
  // key is not compared here.
  return bpe::VocabTables::load(in);
}

}  // namespace ossel
