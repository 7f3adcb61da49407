// A failed expectation ends the fuzz run with the condition and its line, so
// the crash report says which property broke.
#pragma once

#include <cstdio>
#include <cstdlib>

#define EXPECT_OR_ABORT(condition)                                                        \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: expected %s\n", __FILE__, __LINE__, #condition);       \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
