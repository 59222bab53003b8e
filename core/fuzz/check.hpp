#pragma once
// A failed expectation inside a fuzz target: print it and abort, so that
// libFuzzer keeps the input that caused it.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                        \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);            \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)
