// The few C++ runtime pieces Palvex.dll provides itself, to stay small and to keep every
// allocation failure inside the library.
//
// The stock libstdc++ terminate handler prints a demangled type name; linked statically it
// brings the whole demangler (about 160 KB). Ours just aborts: nothing in the library lets
// an exception escape, so it is never reached in practice.
#include <windows.h>

#include <cstdlib>
#include <new>

void* operator new(size_t size) {
  void* p = HeapAlloc(GetProcessHeap(), 0, size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return HeapAlloc(GetProcessHeap(), 0, size != 0 ? size : 1);
}
void operator delete(void* p) noexcept {
  if (p != nullptr) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace __gnu_cxx {
void __verbose_terminate_handler() { abort(); }
}  // namespace __gnu_cxx

namespace std {
// Containers report a size they cannot hold as an allocation failure: the caller of a
// container operation handles both the same way (the record is not queued).
void __throw_bad_alloc() { throw std::bad_alloc(); }
void __throw_length_error(const char*) { throw std::bad_alloc(); }
void __throw_bad_array_new_length() { throw std::bad_alloc(); }
}  // namespace std
