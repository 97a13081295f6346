// The hooks and tables through which a lower layer calls a higher one: the
// one place that sets them (set_hooks), and the check at the end of
// start-up that none is left unset (check_hooks).
//
// A layer never names a routine above it (docs/ARCHITECTURE.md): where it
// must call one, it declares a hook (a function pointer) or a table of them,
// and start-up, above every layer, points it here. Every hook is set before
// the first step of start-up runs, whatever way it goes (the snapshot of the
// booted heap or the boot data), so no caller meets an unset one. A hook
// that a module's own tests run without (they start the module alone)
// keeps a plain default there; the others are null until set.
#include "startup/startup.h"

#include <cstddef>
#include <cstdio>

#include "console/console.h"
#include "core/errors.h"
#include "core/stack.h"
#include "datatypes/block.h"
#include "datatypes/date.h"
#include "datatypes/error.h"
#include "datatypes/evaluator_table.h"
#include "datatypes/event.h"
#include "datatypes/hash.h"
#include "datatypes/image.h"
#include "datatypes/map.h"
#include "datatypes/native.h"
#include "datatypes/object_events.h"
#include "datatypes/port.h"
#include "datatypes/service_table.h"
#include "datatypes/string.h"
#include "evaluator/call_stack.h"
#include "evaluator/interpreter.h"
#include "evaluator/raise.h"
#include "gui/terminal/events.h"
#include "gui/terminal/platform.h"
#include "gui/terminal/routines.h"
#include "gui/terminal/tty.h"
#include "lexer/engine.h"
#include "library/library.h"
#include "memory/hashtable.h"
#include "memory/series.h"
#include "natives/natives.h"
#include "runtime/ext_resource.h"
#include "runtime/fatal.h"
#include "runtime/print.h"
#include "services/service_table.h"
#include "values/actions.h"
#include "values/context.h"
#include "values/ownership.h"
#include "values/symbol.h"
#include "values/word_cells.h"

namespace qel::startup {

namespace {

// Every hook that is one function pointer, and the routine start-up points
// it at (set_hooks assigns them, check_hooks wants them):
// - runtime/: a full-screen view gives the terminal back while something
//   prints; memory refused to the external-resource table raises no-memory;
// - memory/: the hash tables compare, fold, resolve, hash and take keys as
//   the value model does;
// - values/: words scan as the lexer reads them; objects hear of changes to
//   their fields and series; a port with a native actor answers its table;
//   expect-arg names the argument from the call's spec;
// - datatypes/: sorting with a function; the GUI's events and faces;
// - natives/: a shown view keeps answering while a script waits;
// - library/: the GUI's boot values, and its colour level from the run's
//   terminal; the console's routines, bound before the snapshot is taken.
#define QEL_HOOKS(X)                                             \
  X(print_hook::before_print, gui::before_print)                \
  X(print_hook::after_print, gui::after_print)                  \
  X(ext_resource::refused, memory::refused)                     \
  X(hashtable::compare, hash::compare_keys)                     \
  X(hashtable::fold_case, string::fold)                         \
  X(hashtable::resolve_symbol, symbol::resolve_for_tables)      \
  X(hashtable::hash_other, date::hash_key)                      \
  X(hashtable::prepare_key, map::prepare_table_key)             \
  X(word::scan_hook, lexer::scan_type)                          \
  X(context::fire_on_set, object::fire_on_set)                  \
  X(context::wants_notice, object::wants_notice)                \
  X(ownership::fire_on_deep_change, object::fire_on_deep_change) \
  X(actions::port_actor_table, port::native_table)              \
  X(actions::call_argument, error::call_argument)               \
  X(block::call_compare_function, interpreter::compare_with_function) \
  X(event::backend_field_reader, gui::read_event_field)         \
  X(image::face_to_image, gui::face_to_image)                   \
  X(natives::after_wait, gui::poll_events)                      \
  X(library::boot_value_above, gui::boot_value)                 \
  X(library::read_run_settings, gui::ask_colour_level)          \
  X(library::define_above, console::define_global_routines)

struct Check {
  const char* name;
  bool set;
};

template <class T>
constexpr Check entry(const char* name, T* pointer) {
  return {name, pointer != nullptr};
}

}  // namespace

void set_hooks() {
#define QEL_SET(hook, routine) hook = routine;
  QEL_HOOKS(QEL_SET)
#undef QEL_SET
  // core/: errors are made and thrown by the evaluator, which also reads
  // the calls on the call stack (words in their contexts).
  errors::install_raiser(raise::raise);
  stack::install_inspection(call_stack::inspection_routines());
  // datatypes/: the evaluator and the services they run through their
  // tables; the built-ins' names and spec texts, which calls and spec
  // checks read.
  evaluator = interpreter::evaluator_routines();
  services = service_table::routines();
  native::builtin_texts = {natives::spec_text, natives::action_spec_text, natives::builtin_name};
}

void check_hooks() {
  // A field added to either table without an entry below fails to compile.
  static_assert(sizeof(EvaluatorTable) == 6 * sizeof(void*), "every EvaluatorTable entry is checked");
  static_assert(sizeof(ServiceTable) == 11 * sizeof(void*), "every ServiceTable entry is checked");
  const Check checks[] = {
#define QEL_CHECK(hook, routine) {#hook, hook == routine},
      QEL_HOOKS(QEL_CHECK)
#undef QEL_CHECK
      {"error raiser", errors::raiser_installed()},
      {"stack inspection", stack::inspection_installed()},
      entry("evaluator.eval", evaluator.eval),
      entry("evaluator.call_handler", evaluator.call_handler),
      entry("evaluator.call_actor", evaluator.call_actor),
      entry("evaluator.start_type_word", evaluator.start_type_word),
      entry("evaluator.position", evaluator.position),
      entry("evaluator.body_word", evaluator.body_word),
      entry("services.os_text", services.os_text),
      entry("services.os_bytes", services.os_bytes),
      entry("services.read_file", services.read_file),
      entry("services.write_file", services.write_file),
      entry("services.query_file", services.query_file),
      entry("services.delete_file", services.delete_file),
      entry("services.rename_file", services.rename_file),
      entry("services.http_request", services.http_request),
      entry("services.sniff", services.sniff),
      entry("services.decode", services.decode),
      entry("services.encode", services.encode),
      entry("native::builtin_texts.native_spec", native::builtin_texts.native_spec),
      entry("native::builtin_texts.action_spec", native::builtin_texts.action_spec),
      entry("native::builtin_texts.name", native::builtin_texts.name),
  };
  for (const Check& c : checks) {
    if (c.set) continue;
    char what[160];
    std::snprintf(what, sizeof what, "start-up left the hook %s unset", c.name);
    runtime::verify_failed(what, __FILE__, __LINE__);
  }
}

}  // namespace qel::startup
