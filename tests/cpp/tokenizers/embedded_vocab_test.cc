// Tests of the embedded vocabulary files: present files are embedded byte for byte, absent ones
// report that they are absent from the build.
#include "ossel/tokenizers/embedded_vocab.h"

#include <gtest/gtest.h>

#include <string>

namespace ossel {
namespace {

constexpr EmbeddedVocabFile kAllFiles[] = {
    EmbeddedVocabFile::kQwen3Ranks,
    EmbeddedVocabFile::kQwen35Ranks,
    EmbeddedVocabFile::kGlmRanks,
    EmbeddedVocabFile::kNemotron3Ranks,
    EmbeddedVocabFile::kKimiRanks,
    EmbeddedVocabFile::kDeepSeekRanks,
    EmbeddedVocabFile::kKimiSpecialTokens,
    EmbeddedVocabFile::kDeepSeekSpecialTokens,
    EmbeddedVocabFile::kDeepSeekSplitPatterns,
};

// Every file in the vocabulary folder is embedded exactly; a file missing from the folder is
// reported as absent with its name, never as empty data.
TEST(EmbeddedVocab, MatchesTheVocabularyFolder) {
  for (EmbeddedVocabFile file : kAllFiles) {
    const std::string name(embedded_vocab_file_name(file));
    SCOPED_TRACE(name);
    auto on_disk = read_file(std::string(OSSEL_VOCAB_DIR) + "/" + name);
    auto embedded = embedded_vocab_bytes(file, "Test");
    EXPECT_EQ(has_embedded_vocab_file(file), embedded.has_value());
    if (on_disk) {
      ASSERT_TRUE(embedded) << embedded.error().to_string();
      EXPECT_EQ(embedded->size(), on_disk->size());
      EXPECT_TRUE(*embedded == *on_disk);
    } else {
      ASSERT_FALSE(embedded);
      EXPECT_EQ(embedded.error().canonical(), StatusCanonical::kNotFound);
      EXPECT_EQ(embedded.error().message(),
                "the Test vocabulary is absent from this build (" + name +
                    " was not in the vocabulary folder when the library was built)");
    }
  }
}

}  // namespace
}  // namespace ossel
