// Linked into a variant of the program whose own calls of malloc, calloc and
// realloc are sent here (ld --wrap, which fixes these reserved names): the
// Nth of those calls, N from DEFSUB_FAIL_ALLOCATION, returns null. Calls made
// inside the C and C++ libraries are not counted and never fail.

#include <cstddef>
#include <cstdlib>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* old, std::size_t size);
}

static bool fails_now() {
  static long countdown = [] {
    const char* n = std::getenv("DEFSUB_FAIL_ALLOCATION");
    return n != nullptr ? std::atol(n) : 0L;
  }();
  return countdown > 0 && --countdown == 0;
}

extern "C" {
void* __wrap_malloc(std::size_t size) { return fails_now() ? nullptr : __real_malloc(size); }
void* __wrap_calloc(std::size_t count, std::size_t size) {
  return fails_now() ? nullptr : __real_calloc(count, size);
}
void* __wrap_realloc(void* old, std::size_t size) { return fails_now() ? nullptr : __real_realloc(old, size); }
}
