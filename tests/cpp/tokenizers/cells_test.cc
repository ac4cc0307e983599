// Tests of the once-cells: one build shared by every caller, failures never kept, waiters that
// retry, the wait hooks; and the twelve process-wide getters.
#include "ossel/tokenizers/cells.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "family_test_util.h"
#include "ossel/base/panic.h"

namespace ossel {
namespace {

// Records which loader attempt built it, so a test can tell which build the cell kept.
struct Built {
  int attempt = 0;
};

using namespace std::chrono_literals;

TEST(TokenizerCell, FailuresAreNotKeptAndEachCallerGetsItsOwnAttempt) {
  TokenizerCell<Built> cell;
  // Counts every loader call. Together with is_broken it shows whether a failed get left anything
  // cached.
  int attempts = 0;
  bool is_broken = true;
  auto loader = [&]() -> StatusOr<Built> {
    ++attempts;
    if (is_broken) return std::unexpected(Status(StatusCanonical::kDataLoss, "broken data"));
    return Built{attempts};
  };
  // Each failing get returns the loader's error unchanged and runs the loader again. peek stays
  // null, so no failure is cached.
  for (int i = 1; i <= 3; ++i) {
    auto got = cell.get(loader);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "DATA_LOSS: broken data");
    EXPECT_EQ(attempts, i);  // a fresh attempt each time
    EXPECT_EQ(cell.peek(), nullptr);
  }
  is_broken = false;
  // The fourth attempt succeeds, and its value (attempt 4) is the one the cell keeps.
  auto first = cell.get(loader);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->attempt, 4);
  // A second get returns the kept pointer without calling the loader, and peek returns that same
  // object.
  auto second = cell.get(loader);
  ASSERT_TRUE(second);
  EXPECT_EQ(attempts, 4);  // cached: no further build
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(cell.peek().get(), first->get());
}

TEST(TokenizerCell, PanicInTheLoaderLeavesTheCellIncomplete) {
  TokenizerCell<Built> cell;
  // A panic thrown inside the loader propagates out of get as Panic. The next get still runs its
  // own loader, which yields 7.
  EXPECT_THROW(cell.get([]() -> StatusOr<Built> { panic("invariant broken"); }), Panic);
  auto got = cell.get([]() -> StatusOr<Built> { return Built{7}; });
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->attempt, 7);
}

TEST(TokenizerCell, ConcurrentFirstCallsBuildOnce) {
  TokenizerCell<Built> cell;
  std::atomic<int> attempts{0};
  constexpr int kThreads = 16;
  // The barrier releases all 16 threads together. The loader's 30 ms sleep makes the other threads
  // find the build in progress and wait for it.
  std::barrier start(kThreads);
  std::vector<const Built*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto got = cell.get([&]() -> StatusOr<Built> {
        ++attempts;
        std::this_thread::sleep_for(30ms);  // let the others find the build running
        return Built{1};
      });
      if (got) seen[t] = got->get();
    });
  }
  for (auto& thread : threads) thread.join();
  // Exactly one loader ran, and every thread got the same non-null object.
  EXPECT_EQ(attempts.load(), 1);
  for (const Built* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

// Three failing builds then a good one, with eight callers at once: every failure goes to the
// thread that made that attempt, once, and the waiters of a failed build start their own.
TEST(TokenizerCell, WaitersRetryAfterAFailedBuild) {
  TokenizerCell<Built> cell;
  std::atomic<int> attempts{0};
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<const Built*> values(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto got = cell.get([&]() -> StatusOr<Built> {
        // Each call draws its own number from the atomic counter, so exactly three calls fail and
        // the fourth succeeds.
        const int attempt = ++attempts;
        std::this_thread::sleep_for(10ms);
        if (attempt <= 3) {
          return std::unexpected(
              Status(StatusCanonical::kDataLoss, "attempt " + std::to_string(attempt)));
        }
        return Built{attempt};
      });
      if (got) {
        values[t] = got->get();
      } else {
        failures[t] = got.error().message();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four attempts in total. Three threads get one failure each, and the other five share the
  // attempt-4 value without building.
  EXPECT_EQ(attempts.load(), 4);
  std::multiset<std::string> failure_texts;
  const Built* shared = nullptr;
  for (int t = 0; t < kThreads; ++t) {
    if (values[t] == nullptr) {
      failure_texts.insert(failures[t]);
    } else {
      if (shared == nullptr) shared = values[t];
      EXPECT_EQ(values[t], shared);
    }
  }
  // The multiset proves each failure text reached exactly one thread.
  EXPECT_EQ(failure_texts, (std::multiset<std::string>{"attempt 1", "attempt 2", "attempt 3"}));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->attempt, 4);
}

// Shared with the hooks through the context pointer. is_released lets after_wait check that
// before_wait ran first.
struct HookLog {
  std::atomic<int> before{0};
  std::atomic<int> after{0};
  std::atomic<bool> is_released{false};
};

TEST(TokenizerCell, WaitHooksRunOnlyAroundAWait) {
  TokenizerCell<Built> cell;
  HookLog log;
  CellWaitHooks hooks;
  hooks.context = &log;
  // The hooks are non-capturing lambdas, so state reaches them only through context.
  hooks.before_wait = [](void* context) {
    auto* log = static_cast<HookLog*>(context);
    ++log->before;
    log->is_released = true;  // as a caller releasing its interpreter lock would
  };
  hooks.after_wait = [](void* context) {
    auto* log = static_cast<HookLog*>(context);
    EXPECT_TRUE(log->is_released.load());
    ++log->after;
    log->is_released = false;
  };

  // The main thread spins until the builder's loader has started, so its own get must wait rather
  // than build.
  std::atomic<bool> is_building{false};
  std::thread builder([&] {
    auto got = cell.get([&]() -> StatusOr<Built> {
      is_building = true;
      std::this_thread::sleep_for(50ms);
      return Built{1};
    });
    EXPECT_TRUE(got);
  });
  while (!is_building) std::this_thread::yield();
  // This loader never runs. The waiter receives the builder's attempt-1 value, and each hook fires
  // once.
  auto waited = cell.get([]() -> StatusOr<Built> { return Built{2}; }, hooks);
  builder.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ((*waited)->attempt, 1);
  EXPECT_EQ(log.before.load(), 1);
  EXPECT_EQ(log.after.load(), 1);

  // Complete cell: the fast path calls no hook.
  ASSERT_TRUE(cell.get([]() -> StatusOr<Built> { return Built{3}; }, hooks));
  // On a complete cell the before count is unchanged, because no hook runs.
  EXPECT_EQ(log.before.load(), 1);
}

// ---- The process-wide cells.

TEST(SharedTokenizers, SecondCallSharesTheFirstInstance) {
  OSSEL_ASSIGN_OR_SKIP_ABSENT(first, shared_qwen3_tokenizer());
  auto second = shared_qwen3_tokenizer();
  ASSERT_TRUE(second);
  // A second call to the getter returns the same object as the first.
  EXPECT_EQ(first->get(), second->get());
}

TEST(SharedTokenizers, VariantsHoldSeparateInstances) {
  OSSEL_ASSIGN_OR_SKIP_ABSENT(base, shared_kimi_k2_base_tokenizer());
  OSSEL_ASSIGN_OR_SKIP_ABSENT(v3, shared_deepseek_v3_tokenizer());
  auto thinking = shared_kimi_k2_thinking_tokenizer();
  auto k25 = shared_kimi_k25_tokenizer();
  ASSERT_TRUE(thinking && k25);
  EXPECT_NE(base->get(), thinking->get());
  EXPECT_NE(thinking->get(), k25->get());
  EXPECT_EQ(base->get(), shared_kimi_k2_base_tokenizer()->get());
  // The same id decodes differently in the base and K2.5 tokenizers, so each variant holds its own
  // vocabulary.
  EXPECT_EQ((*base)->decode_special(163606), "reserved_token_22");
  EXPECT_EQ((*k25)->decode_special(163606), "<think>");

  using Getter = StatusOr<std::shared_ptr<const DeepSeekTokenizer>> (*)(const CellWaitHooks&);
  const Getter deepseek[] = {shared_deepseek_v3_tokenizer, shared_deepseek_r1_tokenizer,
                             shared_deepseek_v31_tokenizer, shared_deepseek_v4_tokenizer,
                             shared_deepseek_v41_tokenizer};
  std::set<const DeepSeekTokenizer*> instances;
  for (Getter getter : deepseek) {
    auto tokenizer = getter({});
    ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
    instances.insert(tokenizer->get());
  }
  EXPECT_EQ(instances.size(), 5u);
  EXPECT_TRUE(instances.contains(v3->get()));
  // R1 and V4 place <think> at different ids.
  EXPECT_EQ((*shared_deepseek_r1_tokenizer())->encode_special("<think>"), 128798u);
  EXPECT_EQ((*shared_deepseek_v4_tokenizer())->encode_special("<think>"), 128821u);
}

TEST(SharedTokenizers, ManyThreadsGetOneInstance) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<const Nemotron3Tokenizer*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // All eight threads call the getter at once after the barrier, and each records the pointer
      // it received.
      auto got = shared_nemotron3_tokenizer();
      if (got) seen[t] = got->get();
    });
  }
  for (auto& thread : threads) thread.join();
  // When no thread got a tokenizer, a fresh call goes to the skip macro before the non-null
  // assertion.
  if (seen[0] == nullptr) {
    OSSEL_ASSIGN_OR_SKIP_ABSENT(nemotron, shared_nemotron3_tokenizer());
  }
  ASSERT_NE(seen[0], nullptr);
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// A family whose vocabulary is not embedded fails on every call, with the absence named, and
// is never cached as a failure.
TEST(SharedTokenizers, AbsentVocabulariesReportThemselves) {
  // Pairs a vocabulary file name with a call that returns the getter's error, or nullopt on
  // success.
  struct Row {
    const char* file;
    std::function<std::optional<Status>()> get;
  };
  const Row rows[] = {
      {"qwen35.tiktoken.gz",
       [] {
         auto t = shared_qwen35_tokenizer();
         return t ? std::nullopt : std::optional<Status>(t.error());
       }},
      {"glm.tiktoken",
       [] {
         auto t = shared_glm_tokenizer();
         return t ? std::nullopt : std::optional<Status>(t.error());
       }},
  };
  int absent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::optional<Status> first = row.get();
    if (!first) continue;  // present in this build: covered by the family tests
    ++absent;
    // The error is of the absent-from-build kind and its message names the missing file. A second
    // call returns an equal status.
    EXPECT_TRUE(testing::is_absent_from_build(*first)) << first->to_string();
    EXPECT_NE(first->message().find(row.file), std::string::npos);
    std::optional<Status> again = row.get();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
  }
  // When every vocabulary is present, nothing was checked here, so the test reports itself as
  // skipped.
  if (absent == 0) GTEST_SKIP() << "every vocabulary is embedded in this build";
}

}  // namespace
}  // namespace ossel
