// A young collection's scan of the image's written pages (gc::
// visit_written_image, memory/series_gc.h): which pages of the booted
// heap's image the process has written (/proc/self/pagemap, trusted once it
// has told a page written here; else every page counts), and on each, what
// its buffers name outside the image. A note per page keeps a copy of its
// bytes and a hash of its headers, so a page unchanged since its last visit
// only marks again the cells it named then.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "memory/series_internal.h"

namespace qel::memory::gc {
using namespace detail;

namespace {

int pagemap_fd = -2;  // -2: not opened yet; -1: the system does not tell

// A page of the image and its copy compared and copied whole, spare bytes
// included (in sanitized builds those are poisoned: read past the checks).
#if defined(QEL_ADDRESS_SANITIZER)
__attribute__((no_sanitize_address)) bool same_bytes_raw(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (static_cast<const volatile uint8_t*>(a)[i] != b[i]) return false;
  return true;
}
__attribute__((no_sanitize_address)) void copy_bytes_raw(uint8_t* d, const uint8_t* s, size_t n) {
  for (size_t i = 0; i < n; i++) d[i] = static_cast<const volatile uint8_t*>(s)[i];
}
#else
bool same_bytes_raw(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n) == 0; }
void copy_bytes_raw(uint8_t* d, const uint8_t* s, size_t n) { std::memcpy(d, s, n); }
#endif

}  // namespace

void visit_written_image(WrittenVisit visit, void (*mark_cell)(const Cell*)) {
  if (!image_bytes) return;
  uint8_t* const base = image_start();
  uint8_t* const end = base + image_bytes;
  const uintptr_t ps = page_size();
  const uintptr_t first_page = image_lo / ps;
  const size_t pages = page_first.size();
  if (!page_first_found) {
    page_first_found = true;
    size_t page = 0;
    for (uint8_t* p = base; p < end;) {
      auto* b = reinterpret_cast<SeriesBuffer*>(p);
      uint8_t* next = p + size_t{b->size} + kBufferOverhead;
      for (; page < pages && reinterpret_cast<uintptr_t>(next) > (first_page + page) * ps; page++)
        page_first[page] = static_cast<uint32_t>(p - base);
      p = next;
    }
  }
  // A page is the executable's while it is absent (never read) or present
  // and still file-backed; copied (written) it is present and anonymous, or
  // swapped out.
  auto written = [&](size_t k) {
    const uint64_t w = page_words[k];
    return (w >> 62 & 1) || ((w >> 63 & 1) && !(w >> 61 & 1));
  };
  const size_t want = pages * sizeof(uint64_t);
  auto read_words = [&] {
    return pread(pagemap_fd, page_words.data(), want, static_cast<off_t>(first_page * 8)) ==
           static_cast<ssize_t>(want);
  };
  bool known = false;
  if (pagemap_fd == -2) {
    pagemap_fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    // Trusted only once it has told a page this process wrote: one written
    // here (the first header rewritten as it is). A file that reads as
    // zeros (a system that does not fill it in, a stand-in over /proc) said
    // no page was written, and the young series named from the image were
    // freed.
    volatile uint32_t* probe = &reinterpret_cast<SeriesBuffer*>(base)->flags;
    *probe = *probe;
    known = pagemap_fd >= 0 && read_words() && written(0);
    if (!known && pagemap_fd >= 0) close(pagemap_fd);
    if (!known) pagemap_fd = -1;
  } else {
    known = pagemap_fd >= 0 && read_words();
  }
  if (!known) {
    // (Unknown: every page counts as written.)
    std::fill(page_words.begin(), page_words.end(), uint64_t{1} << 62);
  }
  for (size_t k = 0; k < pages; k++) {
    if (!written(k)) continue;
    uint8_t* lo = std::max(base, reinterpret_cast<uint8_t*>((first_page + k) * ps));
    uint8_t* hi = std::min(end, reinterpret_cast<uint8_t*>((first_page + k + 1) * ps));
    const size_t bytes = static_cast<size_t>(hi - lo);
    // The headers of the buffers on the page (their parts there, what is
    // live): a page whose bytes stay may still have had a header elsewhere
    // changed.
    uint64_t headers = 0;
    for (uint8_t* p = base + page_first[k]; p < hi;) {
      auto* b = reinterpret_cast<SeriesBuffer*>(p);
      p += size_t{b->size} + kBufferOverhead;
      headers = (headers ^ b->flags ^ (uint64_t{b->node} << 32)) * 0x100000001b3ull;
      headers = (headers ^ b->offset ^ (uint64_t{b->tail} << 32)) * 0x100000001b3ull;
    }
    PageNote& note = page_notes[k];
    if (note.copy && note.headers == headers && same_bytes_raw(lo, note.copy, bytes)) {
      // Unchanged since its last visit: what it named then, it names now.
      if (note.named == Named::cells)
        for (const int32_t at : note.cells) mark_cell(reinterpret_cast<const Cell*>(lo + at));
      if (note.named != Named::elsewhere) continue;
    }
    note.cells.clear();
    Named named = Named::nothing;
    for (uint8_t* p = base + page_first[k]; p < hi;) {
      auto* b = reinterpret_cast<SeriesBuffer*>(p);
      p += size_t{b->size} + kBufferOverhead;
      if (!image_owner(b)) continue;
      try {
        named = std::max(named, visit(b, lo, hi, &note.cells));
      } catch (const std::bad_alloc&) {
        // (No room to list the cells: the page is visited whole every time.)
        named = Named::elsewhere;
      }
    }
    note.named = named;
    note.headers = headers;
    if (!note.copy) note.copy = new (std::nothrow) uint8_t[ps];
    if (note.copy) copy_bytes_raw(note.copy, lo, bytes);
  }
}

}  // namespace qel::memory::gc
