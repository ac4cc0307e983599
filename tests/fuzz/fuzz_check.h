// The one check of the fuzz targets: a failed property aborts with the target's name and what
// failed, which libFuzzer reports as a crash with its input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ossel::fuzz {

inline void check(bool ok, const char* target, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

}  // namespace ossel::fuzz
