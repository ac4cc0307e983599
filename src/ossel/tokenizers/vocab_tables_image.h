// The file format of engine tables computed ahead of time: a header naming the vocabulary file
// the tables were computed from (by its size and two hashes of its bytes), then the tables'
// image. The library embeds one such file per shipped vocabulary (see prebuilt_tables.h); the
// build computes them with tools/vocab_tables.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ossel/bpe/core_bpe.h"

namespace ossel {

// What names a vocabulary file's bytes: their length, their SipHash-1-3 under a fixed key and
// the engine's own byte hash. Two different files of equal length share a key only by a
// collision of both hashes.
struct VocabSourceKey {
  std::uint64_t size = 0;
  std::uint64_t sip_hash = 0;
  std::uint64_t byte_hash = 0;
  friend bool operator==(const VocabSourceKey&, const VocabSourceKey&) = default;
};

VocabSourceKey vocab_source_key(std::string_view source);

// The file for `tables` computed from the vocabulary file `source` (its bytes as stored,
// compressed or not).
std::string vocab_tables_file(std::string_view source, const bpe::VocabTables& tables);

// The key a tables file was written for, or nothing when `file` is not one.
std::optional<VocabSourceKey> vocab_tables_file_key(std::string_view file);

// The tables of a file whose key was checked, or nothing when the file is damaged.
std::optional<bpe::VocabTables> read_vocab_tables_file(std::string_view file);

}  // namespace ossel
