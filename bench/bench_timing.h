// Timing for the benchmark programs: the best wall time of repeated runs, which filters out the
// noise of a shared machine better than a mean, and the line that sets a time against its
// baseline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>

namespace ossel::bench {

// The shortest of `repeat` runs of `run`, in seconds.
template <typename F>
double best_seconds(int repeat, F&& run) {
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// One line of a render benchmark: "  LABEL  T ms  BASELINE_NAME B ms  ratio R  (N tokens)", the
// render's time beside its baseline's (the encode of its text, by default), in milliseconds.
inline void report(const char* label, double seconds, double baseline, std::size_t tokens,
                   const char* baseline_name = "encode") {
  std::printf("  %-12s %9.3f ms  %s %9.3f ms  ratio %5.2fx  (%zu tokens)\n", label, seconds * 1e3,
              baseline_name, baseline * 1e3, seconds / baseline, tokens);
}

}  // namespace ossel::bench
