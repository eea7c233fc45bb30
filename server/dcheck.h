// PALVEX_DCHECK(condition): a rule the code relies on (a lock held or not, the thread a
// function runs on, a batch's ids without a gap), checked where it is relied on rather
// than only said in a comment.
//
// On where the program is tested: a build without NDEBUG, and the sanitizer build
// (-DPALVEX_SANITIZE=ON), which keeps the optimised build type and hence NDEBUG, so plain
// assert() would be off there. Off in the optimised build the benchmark measures: the
// condition is then compiled (its names stay checked) but never evaluated.
//
// A failed check says which and where, then aborts: a core, or under a sanitizer a stack.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PALVEX_DCHECK_SANITIZED 1
#endif
#endif

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(PALVEX_DCHECK_SANITIZED)
#define PALVEX_DCHECK_ON 1
#else
#define PALVEX_DCHECK_ON 0
#endif

namespace palvex {

[[noreturn]] inline void DcheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "palvex-server: %s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace palvex

#if PALVEX_DCHECK_ON
#define PALVEX_DCHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::palvex::DcheckFailed(#condition, __FILE__, __LINE__))
#else
#define PALVEX_DCHECK(condition) static_cast<void>(sizeof(!(condition)))
#endif
