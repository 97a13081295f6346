// Shared libraries opened on first use.
//
// A library the executable links is mapped and relocated at every start,
// with everything it needs, whether the program uses it or not. The
// services whose libraries pull in many others (the HTTP client, TIFF
// images) and the one whose relocations are many (libcrypto: 18,000 of the
// executable's 22,600 when it was linked statically) define the few entry
// points they call themselves (net/curl_loader.cpp, images/tiff_loader.cpp,
// checksum/crypto_loader.cpp) and open the library with dlopen when one is first
// called; mapping libcurl and libtiff with the thirty-odd libraries they
// need cost about 14 ms of every start. The other image libraries
// (images/png_loader.cpp, jpeg_loader.cpp, gif_loader.cpp) cost far less, a
// quarter of a millisecond, but that was a tenth of an empty script's time
// once the library's heap came from a snapshot. Without the library a request or a
// TIFF decode fails as when the library refuses it, and a digest is a
// failure below the language (a runtime error).
//
// A library that fails to open is tried again at the next call: mapping it
// takes address space, and under a memory limit a program that held much
// of it found the library missing for the rest of its run (no HTTP
// client, TIFF files bad media) even once it had let the memory go. A
// failure while memory is short is counted, so that the caller reports
// no-memory rather than a missing library (a digest ended the program).
#pragma once

#include <dlfcn.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qel::lazy_library {

// Opens a library by its name (its SONAME), or null.
inline void* open(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

// Whether address space is short now: a modest reservation (less than the
// smallest of the libraries maps) is refused.
inline bool memory_short() {
  constexpr size_t kProbe = size_t{8} << 20;
  void* p = mmap(nullptr, kProbe, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return true;
  munmap(p, kProbe);
  return false;
}

// How many times a library failed to open while memory was short: a
// caller compares it before and after a call to tell that failure from a
// missing library.
inline uint64_t& refused_opens() {
  static uint64_t count = 0;
  return count;
}

// Notes a library that did not open, or lacked a function: the loader
// says when it could not map the library (it sets no errno).
inline void failed_open() {
  const char* why = dlerror();
  if (memory_short() || (why && (std::strstr(why, "map segment") || std::strstr(why, "allocate memory"))))
    refused_opens()++;
}

// Whether a call that failed since `before` (refused_opens() then) failed
// for want of memory: a library was refused room to open, or memory is
// short now.
inline bool refused_since(uint64_t before) { return refused_opens() != before || memory_short(); }

// Points `slot` at the library's function `name`; false when it has none.
template <class F>
bool bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

}  // namespace qel::lazy_library

// Inside a loader's namespace: `struct Api`, one pointer per function that
// the X-macro list FUNCTIONS names (named as the library names them), and
// `const Api* api()`, which opens the library `soname` when it is first
// called (and again after a failure) and answers null when the library or
// one of the functions is missing.
#define QEL_LAZY_POINTER(name) decltype(&::name) name = nullptr;
#define QEL_LAZY_BIND(name) a.ok = a.ok && ::qel::lazy_library::bind(lib, #name, a.name);
#define QEL_LAZY_LIBRARY(soname, FUNCTIONS)                    \
  struct Api {                                                 \
    FUNCTIONS(QEL_LAZY_POINTER)                                \
    bool ok = false;                                           \
  };                                                           \
  Api load_api() {                                             \
    Api a;                                                     \
    void* lib = ::qel::lazy_library::open(soname);             \
    if (!lib) {                                                \
      ::qel::lazy_library::failed_open();                      \
      return a;                                                \
    }                                                          \
    a.ok = true;                                               \
    FUNCTIONS(QEL_LAZY_BIND)                                   \
    if (!a.ok) {                                               \
      dlclose(lib);                                            \
      ::qel::lazy_library::failed_open();                      \
    }                                                          \
    return a;                                                  \
  }                                                            \
  const Api* api() {                                           \
    static Api a;                                              \
    if (!a.ok) a = load_api();                                 \
    return a.ok ? &a : nullptr;                                \
  }
