// Timing for the benchmark programs: the best wall time of repeated runs, which filters out the
// noise of a shared machine better than a mean.
#pragma once

#include <algorithm>
#include <chrono>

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

}  // namespace ossel::bench
