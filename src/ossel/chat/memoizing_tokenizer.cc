// MemoizingTokenizer: the memo of encode_ordinary.
#include "ossel/chat/memoizing_tokenizer.h"

namespace ossel {

TokenizerResult<std::vector<Rank>> MemoizingTokenizer::encode_ordinary(
    std::string_view text) const {
  // The key is built once per call; texts are short next to what encoding them costs.
  std::string key(text);
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = memo_.ids_by_text.find(key); it != memo_.ids_by_text.end()) {
      ++memo_.hits;
      return it->second;
    }
    ++memo_.misses;
  }
  // Encoded outside the lock, so that concurrent callers do not wait on each other.
  auto ids = inner_.encode_ordinary(text);
  if (!ids) return ids;
  const std::size_t bytes = key.size() + ids->size() * sizeof(Rank);
  const std::lock_guard lock(mutex_);
  if (memo_.bytes + bytes <= max_memo_bytes_ &&
      memo_.ids_by_text.try_emplace(std::move(key), *ids).second) {
    memo_.bytes += bytes;
  }
  return ids;
}

std::size_t MemoizingTokenizer::memo_hits() const {
  const std::lock_guard lock(mutex_);
  return memo_.hits;
}

std::size_t MemoizingTokenizer::memo_misses() const {
  const std::lock_guard lock(mutex_);
  return memo_.misses;
}

}  // namespace ossel
