// Computes the engine tables of one vocabulary file ahead of time, for the library to embed:
//
//   vocab_tables [--no-backtrack] SOURCE OUTPUT
//
// SOURCE is a rank text, gzip-compressed when its name ends in ".gz"; OUTPUT receives the
// tables file keyed by SOURCE's bytes (see vocab_tables_image.h). --no-backtrack leaves the
// backtracking encoder out, for a vocabulary whose engine does not use one.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "ossel/bpe/backtracking.h"
#include "ossel/tokenizers/gzip.h"
#include "ossel/tokenizers/rank_text.h"
#include "ossel/tokenizers/vocab_tables_image.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "vocab_tables: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool with_backtrack = true;
  int arg = 1;
  if (arg < argc && std::string_view(argv[arg]) == "--no-backtrack") {
    with_backtrack = false;
    ++arg;
  }
  if (argc - arg != 2) return fail("usage: vocab_tables [--no-backtrack] SOURCE OUTPUT");
  const std::string source_path = argv[arg];
  const std::string output_path = argv[arg + 1];

  std::ifstream in(source_path, std::ios::binary);
  if (!in) return fail("cannot read " + source_path);
  const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  std::string inflated;
  std::string_view text = source;
  if (source_path.ends_with(".gz")) {
    auto unpacked = ossel::gunzip(source);
    if (!unpacked) return fail(source_path + ": " + unpacked.error().to_string());
    inflated = std::move(*unpacked);
    text = inflated;
  }
  auto ranks = ossel::parse_rank_text(text);
  if (!ranks) return fail(source_path + ": " + ranks.error().to_string());
  ossel::bpe::VocabTables tables{std::move(*ranks), std::nullopt};
  if (with_backtrack) tables.backtrack = ossel::bpe::BacktrackBpe::build(tables.ranks);

  const std::string file = ossel::vocab_tables_file(source, tables);
  const std::string partial = output_path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!out) return fail("cannot write " + partial);
  }
  if (std::rename(partial.c_str(), output_path.c_str()) != 0) {
    return fail("cannot rename " + partial + " to " + output_path);
  }
  return 0;
}
