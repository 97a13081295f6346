// Fatal signals: the program's unhandled-exception filter.
//
// A processor fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) ends the
// process with the runtime error its kind maps to, reported like any other
// runtime error and with its code as exit status. The handler runs on an
// alternate signal stack, so that a machine-stack overflow can still be
// reported, and uses only write(2) and _exit. SIGINT (Ctrl-C outside the
// line editor) ends the process with status 130 and SIGTERM with 143, after
// the pending output and the terminal; SIGHUP, SIGQUIT, SIGABRT and every
// other signal whose default ends the process (SIGUSR1, SIGALRM, SIGXCPU
// ...) keep their usual effect but restore the terminal first. Each of them
// is passed on to the child a `call` is waiting for (set_waited_child). SIGPIPE is
// ignored, so that a write to a pipe whose reader has gone fails and its
// writer reports it; the standard output ends the process then (output.h).
// SIGXFSZ is ignored too: a write past the file size limit fails, and its
// writer reports it, instead of the process ending in the middle of it.
//
// Interrupts can halt instead: while an evaluation at the interactive
// console runs, the console gives a halt (set_interrupt_halt). SIGINT then
// only sets `interrupt_pending`; the interpreter takes it up at the start
// of its next block (take_interrupt), which calls the halt, and a wait in
// progress ends early.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

struct pollfd;

namespace qel::runtime {

// Set by SIGINT while a halt is given; cleared by take_interrupt.
extern volatile std::sig_atomic_t interrupt_pending;

// What an interrupt does: call `halt` (which unwinds the evaluation, or
// returns to drop the interrupt) at the interpreter's next step, or, with
// nullptr, end the process (status 130). Clears a pending interrupt.
using InterruptHalt = void (*)();
void set_interrupt_halt(InterruptHalt halt);

// Called by the interpreter when `interrupt_pending` is set: clears it and
// calls the halt given, if one still is.
void take_interrupt();

// A long native's look between two pieces of its work: halts here when
// Ctrl-C was pressed at the console (one load when nothing is pending).
inline void halt_point() {
  if (interrupt_pending) [[unlikely]]
    take_interrupt();
}

// poll(2) that an interrupt ends: -1 with errno EINTR when one is pending
// already or comes while it waits (`timeout_ms` < 0: no time limit; no
// descriptor: a sleep). SIGINT is held off while the pending flag is looked
// at and let in only for the wait itself, so that one coming between the
// look and the wait still ends the wait (with a plain poll it was seen only
// once something else woke the wait, or never).
int poll_interruptible(struct ::pollfd* fds, unsigned long count, int64_t timeout_ms);

// Installs the handlers for the whole process. Call once, early. A
// signal the process was started ignoring (nohup's SIGHUP, the SIGINT of
// a job a shell runs in the background) keeps being ignored; SIGCHLD gets
// its default back, so that children can be waited for.
void install_fault_handlers();

// Whether the process was started with `signal` ignored (known once
// install_fault_handlers has run). Children get such a signal ignored too.
bool ignored_at_start(int signal);

// Gives the calling thread its own alternate signal stack. The alternate
// stack is per thread: every thread that runs Qel code calls this.
void install_alt_stack();

// Tells the handler the low end of the interpreter's machine stack, so that
// a fault there is reported as a stack overflow.
void set_interpreter_stack(uintptr_t low);
// The bytes of the interpreter's stack below the caller's frame (0 when its
// low end is not known).
size_t interpreter_stack_room();

// The runtime error code of a signal with its si_code (99 for a signal
// without a mapping). `stack_guard` tells that the fault address
// lies at the low end of the interpreter's stack.
int32_t map_signal(int signal, int si_code, bool stack_guard);

// The temporary file being written (a copy of the path is kept), or null
// when there is none.
void set_temporary_file(const char* path);
// Removes the temporary file made known, if any (async-signal-safe).
void remove_temporary_file();

// The child process a `call` waits for now (0 when none). A signal that
// ends the program is passed on to it first (SIGTERM, SIGINT, SIGHUP and
// the others whose default ends a process), so that a child the program
// was waiting for ends with it instead of going on alone; a child started
// without waiting is left to run. The waiter clears it before it reaps the
// child, so that a process id the system gives out again is never hit.
void set_waited_child(int32_t pid);

// Holds off, in the calling thread, every signal that ends the process
// (processor faults apart) while in scope.
class HoldSignals {
 public:
  HoldSignals();
  ~HoldSignals();
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace qel::runtime
