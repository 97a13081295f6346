// The walk over every list nested in a block: its kept work areas.
#include "values/block_cells.h"

namespace qel::block {

// --- Walking nested lists -------------------------------------------------

ListWalk list_walk;

namespace {
// Areas beyond this many entries are given back after use.
constexpr size_t kKeptEntries = 4096;
}  // namespace

void walk_lists_start() {
  if (list_walk.lists.capacity() > kKeptEntries) std::vector<Cell>().swap(list_walk.lists);
  list_walk.lists.clear();
}

void walk_lists_done() {
  if (list_walk.todo.capacity() > kKeptEntries) std::vector<Cell>().swap(list_walk.todo);
  if (list_walk.index.capacity() > 2 * kKeptEntries) list_walk.index.release();
}

}  // namespace qel::block
