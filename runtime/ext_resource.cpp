// The external-resource table: records on a free list and a stored list.
#include "runtime/ext_resource.h"

#include "runtime/fatal.h"
#include "runtime/heap.h"

namespace qel::ext_resource {

void (*refused)() = nullptr;

namespace {

struct Record {
  uint32_t flags;
  int32_t link;  // next record in its list, or kEnd
  void* object;
};

struct Handler {
  const char* name;
  ReleaseFn release;
};

Handler handlers[kMaxKinds];
int32_t kind_count = 0;

Record* records = nullptr;
int32_t record_capacity = 0;
// Records [fresh, record_capacity) have never been handed out: free, though
// on no chain and never written (a start-up that stores nothing touches
// none of the table's pages). They are handed out in order after the
// chained free records, as a chain laid over them would be.
int32_t fresh = 0;
int32_t free_head = kEnd;
int32_t stored_head = kEnd;
int32_t stored = 0;

// Doubles the table; the new records follow the free head. False, the
// table as it was, when the memory is refused.
bool grow() {
  int32_t old = record_capacity;
  if (old > (1 << 29)) return false;
  auto* grown = static_cast<Record*>(runtime::try_realloc(records, sizeof(Record) * static_cast<size_t>(old) * 2));
  if (!grown) return false;
  records = grown;
  record_capacity = old * 2;
  return true;
}

// A record handed out at least once (stored now or on the free chain).
bool valid(int32_t index) { return index >= 0 && index < fresh; }

// Fewer than two free records left, chained or fresh.
bool nearly_full() {
  const int32_t fresh_left = record_capacity - fresh;
  if (free_head == kEnd) return fresh_left < 2;
  return records[free_head].link == kEnd && fresh_left == 0;
}

void make_free(int32_t index) {
  records[index].flags = record_flag::free;
  records[index].object = nullptr;
  records[index].link = free_head;
  free_head = index;
}

}  // namespace

void init() {
  runtime::free(records);
  kind_count = 0;
  record_capacity = kInitialRecords;
  records = static_cast<Record*>(runtime::alloc(sizeof(Record) * kInitialRecords));
  fresh = 0;
  free_head = kEnd;
  stored_head = kEnd;
  stored = 0;
}

int32_t register_kind(const char* name, ReleaseFn release_fn) {
  if (kind_count >= kMaxKinds) runtime::quit(runtime::fatal_code::assertion_failed, runtime::caller_address());
  handlers[kind_count] = Handler{name, release_fn};
  return ++kind_count;
}

int32_t store(void* object, int32_t kind) {
  // The last free record is never handed out before the table has grown,
  // so the free list is never empty.
  if (nearly_full() && !grow()) {
    // Refused: the object, which no record holds, is released, then
    // no-memory is raised through the hook (runtime error 94 without one).
    release(static_cast<uint32_t>(kind) & record_flag::kind_mask, object);
    if (refused) refused();
    runtime::quit(runtime::fatal_code::out_of_memory, runtime::caller_address());
  }
  int32_t index;
  if (free_head != kEnd) {
    index = free_head;
    free_head = records[index].link;
  } else {
    index = fresh++;
  }
  Record& r = records[index];
  r.flags = static_cast<uint32_t>(kind) & record_flag::kind_mask;
  r.object = object;
  r.link = stored_head;
  stored_head = index;
  ++stored;
  return index;
}

int32_t free(int32_t index, bool release_object) {
  if (!valid(index) || (records[index].flags & record_flag::free)) return kEnd;
  // Find the predecessor on the stored list. The walk stops at the end of
  // the list: an index that is not on it is left alone.
  int32_t prev = kEnd;
  int32_t cur = stored_head;
  while (cur != kEnd && cur != index) {
    prev = cur;
    cur = records[cur].link;
  }
  if (cur == kEnd) return kEnd;
  if (release_object) release(records[index].flags, records[index].object);
  if (prev == kEnd)
    stored_head = records[index].link;
  else
    records[prev].link = records[index].link;
  make_free(index);
  --stored;
  return kEnd;
}

void release(uint32_t flags, void* object) {
  int32_t kind = static_cast<int32_t>(flags & record_flag::kind_mask);
  if (kind > 0 && kind <= kind_count && handlers[kind - 1].release) handlers[kind - 1].release(object);
}

bool mark(int32_t index, void* object) {
  if (!valid(index) || (records[index].flags & record_flag::free)) return false;
  Record& r = records[index];
  bool first = (r.flags & record_flag::marked) == 0;
  r.flags |= record_flag::marked;
  if (object) r.object = object;
  return first;
}

void sweep() {
  int32_t kept = kEnd;
  int32_t cur = stored_head;
  while (cur != kEnd) {
    int32_t next = records[cur].link;
    if (records[cur].flags & record_flag::marked) {
      records[cur].flags &= ~record_flag::marked;
      kept = cur;
    } else {
      release(records[cur].flags, records[cur].object);
      if (kept == kEnd)
        stored_head = next;
      else
        records[kept].link = next;
      make_free(cur);
      --stored;
    }
    cur = next;
  }
}

int32_t capacity() { return record_capacity; }
int32_t stored_count() { return stored; }
uint32_t flags_of(int32_t index) {
  if (valid(index)) return records[index].flags;
  return index >= 0 && index < record_capacity ? record_flag::free : 0;
}
void* object_of(int32_t index) { return valid(index) ? records[index].object : nullptr; }

}  // namespace qel::ext_resource
