#pragma once
// Skipping a test whose machine lacks what it needs (ptrace, a tmpfs mount, nginx). Where the
// environment variable CI is set, scripts/setup has installed all of it, so a lack there is a fault of
// the machine or of the test, and the test fails instead of passing unseen.

#include <gtest/gtest.h>

#include <cstdlib>

namespace vq::test {

inline bool in_ci() {
  return std::getenv("CI") != nullptr;
}

}  // namespace vq::test

// Use in a test body (or a helper it calls) in place of GTEST_SKIP() << ...; the arguments are what the
// message streams, for example VQ_SKIP_OUTSIDE_CI("cannot mount a tmpfs here (" << why << ")").
#define VQ_SKIP_OUTSIDE_CI(message)                                         \
  do {                                                                      \
    if (::vq::test::in_ci()) {                                              \
      GTEST_FAIL() << message << " (CI is set, so nothing may be missing)"; \
    } else {                                                                \
      GTEST_SKIP() << message;                                              \
    }                                                                       \
  } while (0)
