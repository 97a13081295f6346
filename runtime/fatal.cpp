// Runtime errors: the message table, the report and the ways out.
#include "runtime/fatal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/heap.h"
#include "runtime/output.h"
#include "runtime/platform.h"
#include "runtime/print.h"
#include "runtime/signals.h"

// Start of the program image, provided by the linker.
extern "C" char __executable_start[];

namespace qel::runtime {

namespace {

// One row of the message table, found by a linear scan over the codes in `runtime_error_message`.
struct RuntimeErrorRow {
  int32_t code;
  const char* message;
};

// Messages are exact, including the cut "operan" of code 6.
constexpr RuntimeErrorRow kRuntimeErrors[] = {
    {1, "access violation"},
    {2, "invalid alignment"},
    {3, "breakpoint"},
    {4, "single step"},
    {5, "bounds exceeded"},
    {6, "float denormal operan"},
    {7, "float divide by zero"},
    {8, "float inexact result"},
    {9, "float invalid operation"},
    {10, "float overflow"},
    {11, "float stack check"},
    {12, "float underflow"},
    {13, "integer divide by zero"},
    {14, "integer overflow"},
    {15, "privileged instruction"},
    {16, "invalid virtual address"},
    {17, "illegal instruction"},
    {18, "non-continuable exception"},
    {19, "stack error or overflow"},
    {20, "invalid disposition"},
    {21, "guard page"},
    {22, "invalid handle"},
    {23, "illegal operand"},
    {24, "illegal addressing mode"},
    {25, "illegal trap"},
    {26, "coprocessor error"},
    {27, "non-existent physical address"},
    {28, "object specific hardware error"},
    {29, "hardware memory error consumed AR"},
    {30, "hardware memory error consumed AO"},
    {31, "privileged register"},
    {32, "segmentation fault"},
    {33, "FPU error"},
    {34, "Bus error"},
    {94, "out of memory"},
    {95, "no CATCH for THROW"},
    {98, "assertion failed"},
    {99, "unknown error"},
    {100, "no value matched in CASE"},
    {101, "no value matched in SWITCH"},
};

// Held atomically so that `run_exit_restore` can take and clear it in one step, even when the
// fault handler runs it while an ordinary way out is also running it.
std::atomic<ExitRestore> exit_restore{nullptr};

// Appends a NUL-terminated text; returns the new end.
char* put_text(char* p, const char* text) {
  while (*text) *p++ = *text++;
  return p;
}

// Works on the unsigned magnitude so that the most negative value negates without overflow: -5
// gives 0xFFFFFFFB, and 0u minus that is 5. Digits are collected least significant first and
// written back reversed. Ten slots hold 4294967295.
char* put_decimal(char* p, int32_t value) {
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    *p++ = '-';
    magnitude = 0u - magnitude;
  }
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  while (n) *p++ = digits[--n];
  return p;
}

// Always writes exactly 8 digits, most significant first, with leading zeros: 0x1A2B4 becomes
// "0001A2B4".
char* put_hex8(char* p, uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = "0123456789ABCDEF"[(value >> shift) & 0xF];
  return p;
}

// What every way out does before the process ends.
void leave() {
  remove_temporary_file();
  output::end_capture();
  output::flush();
  free_all();
}

}  // namespace

// Codes missing from the table get their own text, which differs from code 99's "unknown error".
const char* runtime_error_message(int32_t code) {
  for (const RuntimeErrorRow& r : kRuntimeErrors)
    if (r.code == code) return r.message;
  return "unknown error code!";
}

uint32_t report_address(uintptr_t address) {
  auto base = reinterpret_cast<uintptr_t>(__executable_start);
  // Subtracting only after checking `address >= base` keeps addresses below the image from
  // wrapping around. With base 0x400000, address 0x41A2B4 reports 0x1A2B4. Addresses outside the
  // range are reported as their low 32 bits.
  if (address >= base && address - base <= 0xFFFFFFFFu) return static_cast<uint32_t>(address - base);
  return static_cast<uint32_t>(address);
}

// Only writes into `out`, with no allocation or library calls, which lets the fault handler use
// it. The fixed texts, at most 11 sign and digit characters, the longest message and 8 hex digits
// stay well under 160 bytes. The returned length excludes the trailing NUL.
size_t format_report(char* out, int32_t code, uintptr_t address) {
  char* p = out;
  p = put_text(p, "\n*** Runtime Error ");
  p = put_decimal(p, code);
  p = put_text(p, ": ");
  p = put_text(p, runtime_error_message(code));
  p = put_text(p, "\n*** at: ");
  p = put_hex8(p, report_address(address));
  p = put_text(p, "h\n");
  *p = 0;
  return static_cast<size_t>(p - out);
}

void quit(int32_t code, uintptr_t address) {
  // A capture belongs to a test that is over now: the report goes to the
  // real output. Pending output goes out, then the terminal is restored, so
  // that the report reads right.
  output::end_capture();
  output::flush();
  run_exit_restore();
  // Code 0 is the ordinary end, so no report is printed.
  if (code != 0) {
    char report[160];
    format_report(report, code, address);
    print({arg::cstring(report)});
  }
  leave();
  // `exit_status` turns a status of 0 into 1 when an earlier write to the standard output failed.
  std::exit(output::exit_status(code));
}

// No report is printed for any status, including a non-zero one.
void quit_return(int32_t status) {
  output::end_capture();
  output::flush();
  run_exit_restore();
  leave();
  std::exit(output::exit_status(status));
}

// Kept out of line so that the return address is the place in the routine that met the unmatched
// code. If it were inlined, the address would point one level further out.
[[gnu::noinline]] void no_case_matched() {
  quit(fatal_code::no_case_matched, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

[[gnu::noinline]] void no_switch_matched() {
  quit(fatal_code::no_switch_matched, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

void verify_failed(const char* condition, const char* file, int line) {
  output::flush();  // what was printed before comes first
  char report[512];
  // `n` is the length snprintf would have written, so it is capped at the buffer's content when
  // the text was cut.
  const int n = std::snprintf(report, sizeof report, "VERIFY failed: %s (%s:%d)\n", condition, file, line);
  if (n > 0) platform::write_stderr_raw(report, std::min<size_t>(static_cast<size_t>(n), sizeof report - 1));
  quit(fatal_code::assertion_failed, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

uintptr_t caller_address() { return reinterpret_cast<uintptr_t>(__builtin_return_address(0)); }

void set_exit_restore(ExitRestore fn) { exit_restore.store(fn); }

ExitRestore current_exit_restore() { return exit_restore.load(); }

void run_exit_restore() {
  // The slot is cleared before the call, so a later or concurrent call finds null and does
  // nothing.
  if (ExitRestore fn = exit_restore.exchange(nullptr)) fn();
}

}  // namespace qel::runtime
