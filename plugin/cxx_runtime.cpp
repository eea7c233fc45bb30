// The few C++ runtime pieces Palvex.dll provides itself. The library is built without
// C++ exceptions, and these keep the exception runtime (unwinder, personality routine,
// demangling terminate handler: about 45 KB of the x86 DLL) from being linked in.
//
// Allocation failure: the report queue has its own allocator and drops a record when
// memory runs out (report/queue_allocator.h). Everything else allocates a few hundred bytes
// at load time (the reporter, the identity texts); without them nothing can work, and the
// process is ended as the standard library would end it for an unhandled bad_alloc.
#include <windows.h>

#include <cstdlib>
#include <new>

void* operator new(size_t size) {
  void* p = HeapAlloc(GetProcessHeap(), 0, size != 0 ? size : 1);
  if (p == nullptr) abort();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return HeapAlloc(GetProcessHeap(), 0, size != 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
void operator delete(void* p) noexcept {
  if (p != nullptr) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace __gnu_cxx {
// The stock handler prints the demangled type of an escaping exception; it would bring the
// demangler and a printf (about 60 KB). Nothing escapes here, so plain abort is enough.
void __verbose_terminate_handler() { abort(); }
}  // namespace __gnu_cxx

// All of libstdc++'s throw helpers, defined together: they live in one object file of the
// static library, and defining only some of them would pull that file in beside ours.
namespace std {
void __throw_bad_exception() { abort(); }
void __throw_bad_alloc() { abort(); }
void __throw_bad_array_new_length() { abort(); }
void __throw_bad_cast() { abort(); }
void __throw_bad_typeid() { abort(); }
void __throw_logic_error(const char*) { abort(); }
void __throw_domain_error(const char*) { abort(); }
void __throw_invalid_argument(const char*) { abort(); }
void __throw_length_error(const char*) { abort(); }
void __throw_out_of_range(const char*) { abort(); }
void __throw_out_of_range_fmt(const char*, ...) { abort(); }
void __throw_runtime_error(const char*) { abort(); }
void __throw_range_error(const char*) { abort(); }
void __throw_overflow_error(const char*) { abort(); }
void __throw_underflow_error(const char*) { abort(); }
// A failed bounds check of the standard containers (built with _GLIBCXX_ASSERTIONS).
void __glibcxx_assert_fail(const char*, int, const char*, const char*) noexcept { abort(); }
}  // namespace std
