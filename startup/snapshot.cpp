// The snapshot of the booted heap at start-up (startup/snapshot.h): the one
// list of what it carries outside the series memory, and the key, the
// mapping and the writing.
//
// Everything the steps before the boot values make is made again at every
// start, in the same order, so their series keep their nodes and the C++
// tables they fill need nothing here. What the boot values and the
// library's sources leave outside the series memory is in the list below:
// either a table the image carries (save, load), or what is made again
// after mapping (after): function pointers, addresses, and caches keyed to
// the heap of before. A module whose C++ state the library's sources change,
// or that keeps a cache keyed to blocks across the start, adds its row
// here. The stress build collects right after mapping and requires that
// nothing is freed: a table whose series no root reaches shows there.
#include "startup/snapshot.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/stack.h"
#include "core/verify.h"
#include "datatypes/error.h"
#include "datatypes/event.h"
#include "datatypes/function.h"
#include "datatypes/object.h"
#include "evaluator/interpreter.h"
#include "evaluator/raise.h"
#include "evaluator/unwind.h"
#include "gui/terminal/platform.h"
#include "console/console.h"
#include "gui/terminal/routines.h"
#include "lexer/engine.h"
#include "library/embedded.h"
#include "library/fast_functions.h"
#include "library/library.h"
#include "library/routines.h"
#include "library/startup_binding.h"
#include "memory/collector.h"
#include "memory/hashtable.h"
#include "memory/root.h"
#include "memory/series.h"
#include "memory/snapshot.h"
#include "natives/natives.h"
#include "runtime/platform.h"
#include "services/qelbin/qelbin_boot.h"
#include "values/context.h"
#include "values/datatype.h"
#include "values/ownership.h"
#include "values/symbol.h"
#include "datatypes/word.h"

namespace qel::startup {

// The default: no image. The object the build links into the programs
// defines the real one (tools/snapshot_data.cpp).
[[gnu::weak]] std::span<uint8_t> embedded_snapshot() { return {}; }
[[gnu::weak]] snapshot::BuiltTable embedded_node_table() { return {}; }

namespace {

uint64_t key = 0;
bool mapped = false;
// The first fault a row's save met (the writer reports it).
const char* save_fault = nullptr;

// --- the routine table: every routine as a row of the module that adds it

constexpr routine::Finder kFinders[] = {
    boot_text::routine_at,
    library::routine_at,
    library::fast_routine_at,
    gui::routine_at,
    console::routine_at,
};

// Where a routine is found: a finder and its row.
struct RoutineRow {
  uint32_t finder;
  uint32_t row;
};

void missing_routine() { fire(ErrorCode::internal_routines); }

void save_routines(snapshot::Out& out) {
  std::vector<RoutineRow> rows;
  std::string names;  // each routine's name, then a NUL
  for (int32_t i = 1; i <= routine::count(); i++) {
    const routine::Entry fn = routine::entry(i);
    RoutineRow at{static_cast<uint32_t>(std::size(kFinders)), 0};
    for (uint32_t k = 0; k < std::size(kFinders) && at.finder == std::size(kFinders); k++)
      for (uint32_t r = 0; routine::Entry f = kFinders[k](r); r++)
        if (f == fn) {
          at = {k, r};
          break;
        }
    if (at.finder == std::size(kFinders) && !save_fault)
      save_fault = "a routine that no module's rows hold (a table missing from kFinders)";
    rows.push_back(at);
    const char* name = routine::entry_name(i);
    names += name ? name : "";
    names += '\0';
  }
  out.values(rows);
  out.values(names.data(), names.size());
}

void load_routines(snapshot::In& in) {
  // The names live as long as the process: one block, each name's pointer
  // into it.
  static std::vector<char> names;
  std::vector<RoutineRow> rows;
  in.values(rows);
  in.values(names);
  // Every name ends with a NUL, the last one too, whatever the image holds.
  if (names.empty() || names.back() != '\0') names.push_back('\0');
  routine::clear_entries();
  size_t at = 0;
  for (const RoutineRow& r : rows) {
    routine::Entry fn = r.finder < std::size(kFinders) ? kFinders[r.finder](r.row) : nullptr;
    VERIFY(fn);
    const char* name = at < names.size() ? names.data() + at : "";
    // The NUL pushed above ends the last name: the search stays in the block.
    if (at < names.size()) at += std::strlen(name) + 1;
    routine::add_entry(fn ? fn : missing_routine, *name ? name : nullptr);
  }
}

// --- small tables

void save_no_memory(snapshot::Out& out) { out.value(raise::ready_no_memory_index()); }
void load_no_memory(snapshot::In& in) { raise::set_ready_no_memory_index(in.value<uint32_t>()); }

void save_classes(snapshot::Out& out) { out.value(object::last_class_id()); }
void load_classes(snapshot::In& in) { object::set_last_class_id(in.value<int32_t>()); }

// The interpreter's notes of start-up values, taken again from the heap.
void note_interpreter_values() {
  interpreter::note_boot_natives();
}

// Words loaded from now on are the image's: none goes into the root block
// again (start-up records them while the boot values are made).
void stop_recording() { word::set_recording(false); }

// Caches keyed to the heap the steps before the boot values made.
void forget_caches() {
  lexer::word_cache_generation++;
  object::forget_fields();
}

void reregister_event_type() { event::register_(); }

// Every table outside the series memory: saved ones first, then what is made
// again, in this order, after all of them loaded.
constexpr snapshot::Table kTables[] = {
    // name               save                            load                            after mapping
    {"recorded words",    nullptr,                        nullptr,                        stop_recording},
    {"caches",            nullptr,                        nullptr,                        forget_caches},
    {"routines",          save_routines,                  load_routines,                  nullptr},
    {"boot roots",        qelbin::boot::save_roots,       qelbin::boot::load_roots,       nullptr},
    {"error catalog",     error::save_catalog,            error::load_catalog,            nullptr},
    {"no-memory error",   save_no_memory,                 load_no_memory,                 nullptr},
    {"object classes",    save_classes,                   load_classes,                   nullptr},
    {"ownership",         ownership::save_registry,       ownership::load_registry,       nullptr},
    {"fast functions",    library::save_fast_functions,   library::load_fast_functions,   nullptr},
    {"start-up values",   library::save_startup_values,   library::load_startup_values,   nullptr},
    {"type words",        interpreter::save_type_words,   interpreter::load_type_words,   nullptr},
    {"condition routines", interpreter::save_condition_routines, interpreter::load_condition_routines, nullptr},
    {"event!",            nullptr,                        nullptr,                        reregister_event_type},
    {"type predicates",   nullptr,                        nullptr,                        library::reload_predicate_words},
    {"system callbacks",  nullptr,                        nullptr,                        library::watch_system_callbacks},
    {"interpreter",       nullptr,                        nullptr,                        note_interpreter_values},
    {"GUI back end",      nullptr,                        nullptr,                        gui::reattach_backend},
};

uint64_t mix(uint64_t h, uint64_t v) {
  for (int i = 0; i < 8; i++) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
  return h;
}

// The run asks for the slow way.
bool slow_way_asked() {
  const char* no = std::getenv("QEL_NO_SNAPSHOT");
  if (no && *no && std::string_view(no) != "0") return true;
  const char* dir = std::getenv("QEL_LIBRARY_DIR");
  return dir && *dir;
}

}  // namespace

void note_made_from() {
  const memory::Stats st = memory::stats();
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t v : {qelbin::boot::embedded_hash(), uint64_t{qelbin::boot::embedded().size()},
                     library::embedded_sources_hash(), st.live_nodes, st.series_count, st.used_bytes,
                     st.heap_bytes, uint64_t{root::size()}, uint64_t{symbol::count()},
                     uint64_t{context::word_count(context::global)}, uint64_t(datatype::highest_type),
                     uint64_t(routine::count()), uint64_t{sizeof(Cell)}, uint64_t{std::size(kTables)}})
    h = mix(h, v);
  key = h;
}

uint64_t made_from() { return key; }

bool snapshot_mapped() { return mapped; }

bool map_snapshot() {
  const std::span<uint8_t> image = embedded_snapshot();
  if (image.empty() || slow_way_asked()) return false;
  // (The writer read the image back whole: see write_snapshot.)
  const snapshot::BuiltTable table = embedded_node_table();
  if (!snapshot::map(image, key, kTables, true, table.entries.empty() ? nullptr : &table)) return false;
  snapshot::release_read_parts(image);
  mapped = true;
  library::note_defined_by_snapshot();
  return true;
}

void settle_heap() {
  interpreter::init();
  collector::collect();
}

namespace {

// What every start reads first, to lead the frame image: the symbol table
// (its block, its index, every name: each word loaded after mapping looks
// its name up) and the global context.
std::vector<Node> leading_nodes() {
  std::vector<Node> nodes;
  auto table = [&](Node t) {
    if (!t) return;
    nodes.push_back(t);
    const hashtable::Record* r = hashtable::record(t);
    nodes.push_back(static_cast<Node>(r->keys));
    nodes.push_back(static_cast<Node>(r->blk));
  };
  nodes.push_back(symbol::block_node);
  table(symbol::index_node());
  for (SymbolId id = 1; id <= symbol::count(); id++) nodes.push_back(symbol::cell(id)->data3);
  nodes.push_back(context::global);
  table(context::context_cell(context::global)->data1);
  nodes.push_back(context::global_values);
  return nodes;
}

// The function value of the heap that `words` (a cell's four words) is, or
// null: a function! or routine! its own context names (cell 1 of the
// context holds a copy of it), a native! or action! as a global word holds
// it.
const Cell* called_function(const uint32_t* words) {
  const auto type = static_cast<TypeId>(words[0] & 0xFF);
  auto same = [&](const Cell& c) {
    return c.type() == type && c.data1 == words[1] && c.data2 == words[2] && c.data3 == words[3];
  };
  auto cells_of = [](Node n, uint32_t at_least) -> Cell* {
    if (!memory::is_live_node(n)) return nullptr;
    SeriesBuffer* s = memory::series(n);
    return s->unit() == sizeof(Cell) && s->length() >= at_least ? s->cells() : nullptr;
  };
  if (!cells_of(words[2], 0) || !cells_of(words[3], 2)) return nullptr;
  if (type == TypeId::function || type == TypeId::routine) {
    const Cell* ctx = cells_of(words[1], 2);
    return ctx && same(ctx[1]) ? &ctx[1] : nullptr;
  }
  if (type != TypeId::native && type != TypeId::action) return nullptr;
  const Cell* values = cells_of(context::global_values, 0);
  if (!values) return nullptr;
  const uint32_t n = memory::series(context::global_values)->length();
  for (uint32_t i = 0; i < n; i++)
    if (same(values[i])) return &values[i];
  return nullptr;
}

}  // namespace

void build_called_caches(std::span<const uint32_t> called) {
  for (size_t i = 0; i + 4 <= called.size(); i += 4) {
    const Cell* found = called_function(&called[i]);
    if (!found) continue;
    const Cell fn = *found;
    exits::Mark mark;
    try {
      (void)interpreter::spec_cache(&fn);
    } catch (const NonLocalExit& e) {
      // (A spec its first call would refuse is left to that call.)
      if (e.level != level::error) throw;
      mark.restore();
    }
  }
}

std::vector<uint32_t> read_list(const char* path, size_t per_line) {
  std::vector<uint32_t> into;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<uint32_t> numbers;
    const char* at = line.c_str();
    while (numbers.size() < per_line) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(at, &end, 10);
      if (end == at || n >= 0xFFFFFFFFul) break;
      numbers.push_back(static_cast<uint32_t>(n));
      at = end;
    }
    if (numbers.size() == per_line) into.insert(into.end(), numbers.begin(), numbers.end());
  }
  return into;
}

bool write_snapshot(std::vector<uint8_t>& image, std::span<const uint32_t> written,
                    std::span<const uint32_t> called, const char** why) {
  if (stack::top != stack::bottom || stack::frame_top != stack::frame_bottom) {
    *why = "the stacks are not empty between the library's two parts";
    return false;
  }
  build_called_caches(called);
  settle_heap();
  save_fault = nullptr;
  std::vector<Node> first = leading_nodes();
  first.insert(first.end(), written.begin(), written.end());
  if (!snapshot::write(key, kTables, first, image, why)) return false;
  if (save_fault) {
    *why = save_fault;
    return false;
  }
  // Every word of the node table checked here, once: the programs that
  // embed the image check only what their own heap decides.
  if (!snapshot::acceptable(image, key, kTables)) {
    *why = "the image does not read back";
    return false;
  }
  return true;
}

}  // namespace qel::startup
