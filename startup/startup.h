// The process entry and the start-up sequence.
//
// `startup::run` prepares the process (fault handlers, argument vector),
// moves to a large reserved stack and, on it, inside the root catch, brings
// every subsystem up in a fixed order (`startup::init`), runs the library's
// top-level code and launches the console. When the console returns the
// process ends with status 0. The sequence is in startup/startup.cpp; nothing in it may be
// reordered.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel {

namespace startup {

// The size reserved for the interpreter's machine stack. Qel's own limits
// (argument stack, call stack, nesting depth) raise their errors long before
// it runs out; should it still overflow, the fault handler (on its alternate
// stack) reports runtime error 19. Under a limit of the address space
// (RLIMIT_AS) it reserves at most a quarter of it. The main thread switches
// to a stack of this size (64 MiB when that cannot be had) and runs the
// interpreter there; builds with AddressSanitizer, which does not follow such
// a switch, start an interpreter thread with that stack instead, the main
// thread only waiting with every signal blocked so that signals from outside
// reach the interpreter thread; failing both, the main thread runs it on its
// own stack. The interpreter resets the floating-point environment (round to
// nearest, exceptions masked).
inline constexpr size_t kInterpreterStack = size_t{512} << 20;

// Sets the hooks through which lower layers reach higher ones, then brings
// the subsystems up in their fixed order and checks that no hook is unset.
void init();

// Points every hook and table entry through which a lower layer calls a
// higher one at its routine (startup/hooks.cpp): the one place that sets
// them. init runs it first; a test that starts part of the program runs it
// before the modules it starts.
void set_hooks();

// Ends the process, naming it (a failed VERIFY, runtime error 98), when a
// hook or table entry is unset; init runs it at its end.
void check_hooks();

// What runs once start-up is done: the console, or a test driver.
using Launch = void (*)();

// The whole program. `launch` replaces the console's launch (test drivers
// pass their own). Never returns: the process ends through runtime::quit.
[[noreturn]] void run(int argc, char** argv, Launch launch = nullptr);

}  // namespace startup

}  // namespace qel
