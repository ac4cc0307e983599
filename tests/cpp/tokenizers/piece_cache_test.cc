// The per-thread piece cache never changes an id: every family tokenizer (and o200k, when its
// vocabulary file is present) encodes random and adversarial texts identically with the cache
// off, cold and warm; engines sharing one thread's cache keep their own ids; the number of live
// caches stays within its budget when more threads encode than the budget allows.
#include "ossel/bpe/piece_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ossel/tokenizers/cells.h"
#include "ossel/tokenizers/public_core_bpe.h"
#include "test_vocab.h"

namespace ossel {
namespace {

using bpe::PieceCache;

std::vector<SharedTokenizer> tokenizers() {
  std::vector<SharedTokenizer> out;
  auto add = [&](auto built) {
    if (built) {
      out.push_back(*built);
    } else {
      ADD_FAILURE() << built.error().to_string();
    }
  };
  add(shared_qwen3_tokenizer());
  add(shared_qwen35_tokenizer());
  add(shared_glm_tokenizer());
  add(shared_nemotron3_tokenizer());
  add(shared_kimi_k2_base_tokenizer());
  add(shared_deepseek_v3_tokenizer());
  if (auto text = testing::read_vocab("o200k_base.tiktoken")) {
    auto built = build_o200k_base_chat_tokenizer(*text);
    if (built) out.push_back(std::make_shared<const PublicCoreBPEEncoder>(std::move(*built)));
  }
  return out;
}

// Texts built from fragments of many scripts and classes, in random order and repetition, so
// that pieces recur (cache hits), collide in the cache's slots and run past the cache's key
// length; then fixed adversarial texts.
std::vector<std::string> texts() {
  const std::vector<std::string> fragments = {
      "the", " the", "The", " THE", "tokenizer", " tokenization", "'s", "'LL", "don't", " ",
      "  ", "\n", "\r\n", "\t", "0", "12", "1234567", "\xe4\xb8\xad\xe6\x96\x87",  // 中文
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x81\x8b\xe3\x81\xaa",  // 日本語のかな
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",                          // Привет
      "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4",                                      // 한국어
      "e\xcc\x81", "\xcc\x81", "\xf0\x9f\x98\x80", "...", "!?", "//", "::", "(){}", "=>",
      "\xc3\xa9t\xc3\xa9", "supercalifragilisticexpialidocious", "-", "_", "x"};
  std::mt19937 rng(20261212);
  std::vector<std::string> out;
  for (int t = 0; t < 60; ++t) {
    std::string text;
    const int parts = 1 + static_cast<int>(rng() % 400);
    for (int p = 0; p < parts; ++p) text += fragments[rng() % fragments.size()];
    out.push_back(std::move(text));
  }
  // Long runs without a split point, a run of one Han character longer than any cached key,
  // every length of one word around the key limit, and the same piece under many prefixes.
  out.push_back(std::string(5000, 'a'));
  out.push_back(std::string(3000, ' ') + "x");
  std::string han;
  for (int i = 0; i < 40; ++i) han += "\xe4\xb8\xad";
  out.push_back(han + " " + han.substr(0, 30) + " " + han.substr(0, 33));
  std::string word;
  std::string lengths;
  for (int n = 1; n < 40; ++n) {
    word += static_cast<char>('a' + n % 26);
    lengths += " " + word + " " + word;
  }
  out.push_back(lengths);
  return out;
}

struct Outcome {
  bool ok = false;
  std::vector<Rank> ids;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome encode(const ChatTokenizer& tokenizer, const std::string& text) {
  auto ids = tokenizer.encode_ordinary(text);
  if (!ids) return Outcome{false, {}, ids.error().to_string()};
  return Outcome{true, std::move(*ids), {}};
}

// Restores the thread's cache use when a test ends.
struct CacheSwitch {
  ~CacheSwitch() { PieceCache::set_enabled_for_this_thread(true); }
};

TEST(PieceCache, IdsEqualWithoutCacheColdAndWarm) {
  CacheSwitch restore;
  const std::vector<std::string> cases = texts();
  for (const SharedTokenizer& tokenizer : tokenizers()) {
    for (const std::string& text : cases) {
      PieceCache::set_enabled_for_this_thread(false);
      const Outcome reference = encode(*tokenizer, text);
      ASSERT_TRUE(reference.ok) << reference.error;
      PieceCache::set_enabled_for_this_thread(true);
      EXPECT_EQ(encode(*tokenizer, text), reference) << debug_string(*tokenizer).substr(0, 60);
      EXPECT_EQ(encode(*tokenizer, text), reference) << debug_string(*tokenizer).substr(0, 60);
    }
  }
}

TEST(PieceCache, EnginesSharingAThreadKeepTheirOwnIds) {
  CacheSwitch restore;
  const std::vector<SharedTokenizer> all = tokenizers();
  const std::string text = texts()[0];
  std::vector<Outcome> references;
  PieceCache::set_enabled_for_this_thread(false);
  for (const SharedTokenizer& tokenizer : all) references.push_back(encode(*tokenizer, text));
  PieceCache::set_enabled_for_this_thread(true);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(encode(*all[i], text), references[i]) << "round " << round << " tokenizer " << i;
    }
  }
}

// The cache itself: an entry answers only its own engine and exactly its own bytes. Tags far
// from the engines' own are scanned until some share the entry's set, which only the tag
// comparison then tells apart; keys that differ only in their last byte or their length (a zero
// byte at the end: the same words) keep their own entries.
TEST(PieceCache, EntriesAnswerOnlyTheirEngineAndBytes) {
  CacheSwitch restore;
  PieceCache::set_enabled_for_this_thread(true);
  PieceCache* cache = PieceCache::for_this_thread();
  if (cache == nullptr) GTEST_SKIP() << "no cache left for this thread";
  constexpr std::uint64_t kTag = std::uint64_t{1} << 62;
  const Rank ids[] = {11, 22, 33};
  std::vector<Rank> out;

  cache->insert(kTag, "abcd", ids, 1);
  for (std::uint64_t other = kTag + 1; other < kTag + 200000; ++other) {
    ASSERT_FALSE(cache->find(other, "abcd", out)) << "tag " << other;
  }
  ASSERT_TRUE(cache->find(kTag, "abcd", out));
  EXPECT_EQ(out, std::vector<Rank>{11});

  const std::string key(PieceCache::kMaxKeyBytes, 'k');
  cache->insert(kTag, key, ids, 3);
  std::string last_differs = key;
  last_differs.back() = 'j';
  EXPECT_FALSE(cache->find(kTag, last_differs, out));
  EXPECT_FALSE(cache->find(kTag, key.substr(1), out));
  cache->insert(kTag, std::string_view("abcd\0", 5), ids + 1, 2);
  out.clear();
  ASSERT_TRUE(cache->find(kTag, "abcd", out));
  ASSERT_TRUE(cache->find(kTag, std::string_view("abcd\0", 5), out));
  ASSERT_TRUE(cache->find(kTag, key, out));
  EXPECT_EQ(out, (std::vector<Rank>{11, 22, 33, 11, 22, 33}));
}

TEST(PieceCache, InvalidUtf8OnTheByteLevelScannerMatchesTheUncachedPath) {
  CacheSwitch restore;
  auto text = testing::read_vocab("o200k_base.tiktoken");
  if (!text) GTEST_SKIP() << "o200k_base.tiktoken is not in the vocabulary folder";
  auto built = build_o200k_base_chat_tokenizer(*text);
  ASSERT_TRUE(built) << built.error().to_string();
  std::mt19937 rng(7);
  for (int t = 0; t < 200; ++t) {
    std::string bytes;
    const int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      // Mostly ASCII letters and spaces, with stray continuation and lead bytes.
      const unsigned r = rng() % 10;
      bytes += r < 6   ? static_cast<char>('a' + rng() % 4)
               : r < 8 ? ' '
                       : static_cast<char>(0x80 + rng() % 0x80);
    }
    PieceCache::set_enabled_for_this_thread(false);
    const Outcome reference = encode(*built, bytes);
    PieceCache::set_enabled_for_this_thread(true);
    EXPECT_EQ(encode(*built, bytes), reference);
    EXPECT_EQ(encode(*built, bytes), reference);
  }
}

TEST(PieceCache, LiveCachesStayWithinTheBudget) {
  auto tokenizer = shared_qwen3_tokenizer();
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  const std::string text = texts()[1];
  PieceCache::set_enabled_for_this_thread(false);
  const Outcome reference = encode(**tokenizer, text);
  PieceCache::set_enabled_for_this_thread(true);

  const std::size_t before = PieceCache::live_cache_count();
  constexpr int kThreads = static_cast<int>(PieceCache::kMaxLiveCaches) + 4;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::atomic<std::size_t> most_live{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (encode(**tokenizer, text) != reference) ++mismatches;
      std::size_t live = PieceCache::live_cache_count();
      std::size_t seen = most_live.load();
      while (live > seen && !most_live.compare_exchange_weak(seen, live)) {
      }
      ++started;
      while (!release.load()) std::this_thread::yield();  // keep every cache alive at once
      if (encode(**tokenizer, text) != reference) ++mismatches;
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  EXPECT_EQ(PieceCache::live_cache_count(), PieceCache::kMaxLiveCaches);
  release = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most_live.load(), PieceCache::kMaxLiveCaches);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(PieceCache::live_cache_count(), before);
}

// A worker process forked while other threads hold caches gets the whole budget but the
// forking thread's own cache, and encodes with a cache on a new thread.
TEST(PieceCache, ForkedChildCountsOnlyItsOwnThreadsCache) {
  auto tokenizer = shared_qwen3_tokenizer();
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  const std::string text = texts()[2];
  ASSERT_TRUE((**tokenizer).encode_ordinary(text));  // this thread's cache, when it gets one
  const std::size_t own = PieceCache::for_this_thread() != nullptr ? 1 : 0;

  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      (void)(**tokenizer).encode_ordinary(text);
      ++started;
      while (!release.load()) std::this_thread::yield();
    });
  }
  while (started.load() < 3) std::this_thread::yield();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int status = PieceCache::live_cache_count() == own ? 0 : 1;
    std::thread fresh([&] {
      if (PieceCache::for_this_thread() == nullptr) status = 2;
    });
    fresh.join();
    _exit(status);
  }
  release = true;
  for (std::thread& thread : threads) thread.join();
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the count holds the parent's threads; 2: no cache";
}

}  // namespace
}  // namespace ossel
