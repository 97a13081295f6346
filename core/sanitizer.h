// QEL_ADDRESS_SANITIZER: defined when the unit is built with the address
// sanitizer, by either compiler (g++ defines __SANITIZE_ADDRESS__, clang
// answers __has_feature). Such builds keep the interpreter's stack on a
// thread of its own and poison what the sanitizer should watch.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_ADDRESS_SANITIZER 1
#endif
#endif
