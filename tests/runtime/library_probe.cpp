// qel-library-probe: a test-only program that runs the real start-up
// sequence (the library included) and then, in place of the console,
// evaluates Qel text, so that tests can watch how the process ends and look
// at what start-up made.
//
//   qel-library-probe TEXT [EXPR...]
//   qel-library-probe --heap-digest
//   qel-library-probe --settled-digest
//
// TEXT is evaluated first; an error prints its report and ends with status
// 254, as an uncaught error does. Each EXPR is then evaluated and the line
// "EXPR: library" or "EXPR: plain" is printed when its value is a function!
// with or without the library mark ("EXPR: -" for any other value). The
// probe then ends with status 0. With --heap-digest the probe prints the
// digest of the heap (memory/digest.h) as it was between the library's two
// parts (library::before_run_time_part) and ends with status 0. With
// --settled-digest the heap is settled there first as the snapshot of the
// booted heap takes it (startup::settle_heap: a collection), so that a
// start that mapped the snapshot and one that ran the library's sources
// give the same digest; the line then also says which way the start went
// ("mapped" or "slow"). The slow way first builds the spec caches the
// writer builds into the image (tools/startup_caches.txt), as it does.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "evaluator/interpreter.h"
#include "lexer/lexer.h"
#include "library/library.h"
#include "memory/digest.h"
#include "core/stack.h"
#include "runtime/fatal.h"
#include "runtime/output.h"
#include "startup/snapshot.h"
#include "startup/startup.h"
#include "datatypes/error.h"
#include "datatypes/function.h"

extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:detect_leaks=0";
}

namespace {

int probe_argc;
char** probe_argv;
uint64_t build_time_heap = 0;

qel::Cell eval_text(const std::string& text) {
  using namespace qel;
  Cell* base = stack::top;
  Cell* code = stack::push_slot();
  set_none(code);
  lexer::ScanOptions options;
  lexer::scan(code, reinterpret_cast<const uint8_t*>(text.data()),
              static_cast<uint32_t>(text.size()), options);
  Cell block = *code;
  interpreter::eval(&block, interpreter::Chain::no);
  Cell result = stack::top[-1];
  stack::top = base;
  return result;
}

void run() {
  using namespace qel;
  if (std::strcmp(probe_argv[1], "--heap-digest") == 0 ||
      std::strcmp(probe_argv[1], "--settled-digest") == 0) {
    char line[48];
    if (std::strcmp(probe_argv[1], "--heap-digest") == 0)
      std::snprintf(line, sizeof line, "%016" PRIx64 "\n", build_time_heap);
    else
      std::snprintf(line, sizeof line, "%016" PRIx64 " %s\n", build_time_heap,
                    startup::snapshot_mapped() ? "mapped" : "slow");
    output::write_utf8(line);
    runtime::quit_return(0);
  }
  try {
    eval_text(probe_argv[1]);
    for (int i = 2; i < probe_argc; i++) {
      Cell v = eval_text(probe_argv[i]);
      const char* mark = !v.is(TypeId::function)                 ? "-"
                         : v.has_flag(function_flag::library) ? "library"
                                                                : "plain";
      output::write_utf8(std::string(probe_argv[i]) + ": " + mark + "\n");
    }
  } catch (const NonLocalExit& e) {
    if (e.level != level::error) throw;
    Cell err = unwind::thrown_value;
    output::write_utf8(error::form_report(&err) + "\n");
    runtime::quit_return(-2);
  }
  runtime::quit_return(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  probe_argc = argc;
  probe_argv = argv;
  const bool settled = argc > 1 && std::strcmp(argv[1], "--settled-digest") == 0;
  if (settled)
    qel::library::before_run_time_part = [] {
      if (!qel::startup::snapshot_mapped())
        qel::startup::build_called_caches(qel::startup::read_list(QEL_STARTUP_CACHES, 4));
      qel::startup::settle_heap();
      build_time_heap = qel::memory::heap_digest();
    };
  else
    qel::library::before_run_time_part = [] { build_time_heap = qel::memory::heap_digest(); };
  static char* session_argv[] = {argv[0], nullptr};
  qel::startup::run(1, session_argv, run);
}
