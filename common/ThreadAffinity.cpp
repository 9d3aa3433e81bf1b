/*
 * Prints the file, line and function of a wrong-thread call to standard error, then aborts.
 */
#include "common/ThreadAffinity.h"

#include <cstdio>
#include <cstdlib>

void ThreadAffinityViolated(const std::source_location& where) {
  std::fprintf(stderr, "quillgate: %s:%u: %s called off its owner's thread\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name());
  std::abort();
}
