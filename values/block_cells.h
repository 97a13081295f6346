// Block cells at the cell level: raw access to a block's buffer, and the
// walk over every list nested in a block. The rs routines, construction and
// the block! actions are in datatypes/block.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/cell.h"
#include "memory/series.h"

namespace qel::block {

// --- Raw access --------------------------------------------------------

inline SeriesBuffer* buffer(const Cell* blk) { return memory::series(blk->node()); }
// Cells of the whole buffer, from its first used cell to the tail.
inline int32_t total_cells(const Cell* blk) {
  const SeriesBuffer* s = buffer(blk);
  return static_cast<int32_t>((s->tail - s->offset) >> 4);
}
// First used cell of the buffer (index 0, whatever the head).
inline Cell* first_cell(const Cell* blk) { return buffer(blk)->cells(); }

// --- Walking nested lists -------------------------------------------------

// The work areas of walk_lists, kept from one walk to the next so that a
// walk allocates nothing once they have grown (binding runs for every
// function made). walk_lists_done gives back what a large walk took for
// its stack and table; a large answer is given back when the next walk
// starts.
// Buffer -> entry of a walk that meets many lists: open addressing over a
// power-of-two table (node 0, which no buffer has, marks a free slot), so
// that an entry costs no allocation.
class NodeIndex {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  size_t capacity() const { return slots_.size(); }
  void clear() {
    if (count_) std::fill(slots_.begin(), slots_.end(), Slot{});
    count_ = 0;
  }
  // Gives the table back (a large one, after the walk that needed it).
  void release() {
    std::vector<Slot>().swap(slots_);
    count_ = 0;
  }
  // The entry of a buffer, or -1.
  int64_t find(Node n) const {
    if (slots_.empty()) return -1;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(n) & mask;; i = (i + 1) & mask) {
      if (slots_[i].node == n) return slots_[i].entry;
      if (!slots_[i].node) return -1;
    }
  }
  // Notes a buffer's entry (a buffer not noted yet).
  void emplace(Node n, size_t entry) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    put(n, static_cast<uint32_t>(entry));
    count_++;
  }

 private:
  struct Slot {
    Node node = 0;
    uint32_t entry = 0;
  };
  static size_t hash(Node n) { return static_cast<size_t>(n) * 0x9E3779B97F4A7C15ull >> 16; }
  void put(Node n, uint32_t entry) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash(n) & mask;
    while (slots_[i].node) i = (i + 1) & mask;
    slots_[i] = {n, entry};
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
    for (const Slot& s : old)
      if (s.node) put(s.node, s.entry);
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

struct ListWalk {
  std::vector<Cell> lists;  // the answer: one per buffer met
  NodeIndex index;          // buffer -> entry, once there are many
  std::vector<Cell> todo;   // lists still to walk
};
extern ListWalk list_walk;
void walk_lists_start();
void walk_lists_done();

// Walks `root` and every list reachable from it (any-block! values, nested),
// each cell of each buffer once: `visit(cell)` is called for every cell
// walked, before a list it holds is followed (it may change the cell, say
// rebind a word, but not the block, and must not walk lists itself). A
// buffer reached again from an earlier position is walked from there up to
// where its earlier walk began; from the same position or a later one it is
// not walked again. An explicit stack and a note of the buffers met make a
// structure nested a million deep, holding itself or sharing its lists cost
// time in proportion to its cells. Answers the lists, one per buffer in the
// order met, each at the first position walked (valid until the next walk).
// Nothing here evaluates or allocates series.
template <class Visit>
const std::vector<Cell>& walk_lists(const Cell& root, Visit&& visit) {
  // The buffers met are looked up in the answer itself while they are few
  // (most bodies and specs hold a handful of lists), then through the table.
  constexpr size_t kScanned = 16;
  ListWalk& w = list_walk;
  walk_lists_start();
  if (!w.index.empty()) w.index.clear();
  w.todo.clear();
  w.todo.push_back(root);
  while (!w.todo.empty()) {
    Cell list = w.todo.back();
    w.todo.pop_back();
    if (!list.node()) continue;
    const int32_t total = total_cells(&list);
    const int32_t from = std::clamp(list.head(), 0, total);
    int32_t to = total;
    size_t at = w.lists.size();
    if (w.lists.size() <= kScanned) {
      for (size_t i = 0; i < w.lists.size(); i++)
        if (w.lists[i].node() == list.node()) at = i;
    } else {
      if (w.index.empty())
        for (size_t i = 0; i < w.lists.size(); i++) w.index.emplace(w.lists[i].node(), i);
      if (const int64_t e = w.index.find(list.node()); e >= 0) at = static_cast<size_t>(e);
    }
    if (at == w.lists.size()) {
      list.set_head(from);
      w.lists.push_back(list);
      if (!w.index.empty()) w.index.emplace(list.node(), at);
    } else {
      if (from >= w.lists[at].head()) continue;
      to = w.lists[at].head();
      w.lists[at].set_head(from);
    }
    Cell* cells = first_cell(&list);
    for (int32_t i = from; i < to; i++) {
      visit(cells + i);
      if (is_any_block(cells[i].type())) w.todo.push_back(cells[i]);
    }
  }
  walk_lists_done();
  return w.lists;
}

}  // namespace qel::block
