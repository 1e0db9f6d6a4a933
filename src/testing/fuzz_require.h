// The fuzz targets' one check: a property that does not hold ends the run at once with what
// failed, so that libFuzzer keeps the input that broke it (an exception could be caught on the
// way).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace velmira::fuzzing {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace velmira::fuzzing
