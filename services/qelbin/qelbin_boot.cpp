// Boot data (services/qelbin/qelbin_boot.h): start-up's decode step, the root
// values it leaves, and the build's writer.
#include "services/qelbin/qelbin_boot.h"

#include <string>

#include "lexer/lexer.h"
#include "core/stack.h"
#include "memory/collector.h"
#include "memory/series.h"
#include "services/qelbin/qelbin.h"
#include "services/qelbin/qelbin_encoder.h"
#include "services/qelbin/qelbin_format.h"
#include "datatypes/block.h"
#include "values/context.h"
#include "datatypes/native.h"
#include "memory/root.h"
#include "datatypes/string.h"

namespace qel {

namespace qelbin::boot {

// The default: no boot data. The generated source linked into the program
// defines the real one.
[[gnu::weak]] std::span<const uint8_t> embedded() { return {}; }
// With no boot data linked in, the hash is 0, matching the empty span `embedded` gives.
[[gnu::weak]] uint64_t embedded_hash() { return 0; }

// 64-bit FNV-1a: start from the offset basis, then for each byte XOR it in and multiply by the FNV
// prime (wrapping mod 2^64); an empty span gives the offset basis itself.
uint64_t hash_bytes(std::span<const uint8_t> bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

namespace {

// Index of root value 0 in the root block; -1 until decoded.
int64_t root_base = -1;
// Count of decoded roots; `root` refuses indexes at or past it, so boot data holding fewer roots
// than `Root` names yields null.
uint32_t root_count = 0;

}  // namespace

const Cell* root(Root r) {
  // root_base stays -1 until `decode_roots` or `load_roots` sets it, so every lookup before then
  // answers null.
  if (root_base < 0 || r >= root_count) return nullptr;
  return root::cell_at(static_cast<uint32_t>(root_base) + r);
}

void save_roots(snapshot::Out& out) {
  // `load_roots` must read these two fields in this order and with these types.
  out.value(root_base);
  out.value(root_count);
}

void load_roots(snapshot::In& in) {
  root_base = in.value<int64_t>();
  root_count = in.value<uint32_t>();
}

bool take_source(size_t index, std::string_view name, Cell* out) {
  const Cell* sources = root(kSources);
  if (!sources || !sources->is(TypeId::block)) return false;
  const Node node = sources->node();
  SeriesBuffer* s = memory::series(node);
  // The sources block holds name and block pairs, so source 2 sits at cells 4 (name) and 5
  // (block).
  const size_t at = index * 2;
  if (at + 1 >= s->length()) return false;
  Cell* pair = s->cells() + at;
  if (!pair[0].is(TypeId::string) || !pair[1].is(TypeId::block)) return false;
  std::string text;
  string::to_utf8(pair, text);
  if (text != name) return false;
  *out = pair[1];
  // Clearing the slot drops the root block's hold on the source; a second call for the same index
  // then fails the block check and returns false.
  set_none(pair + 1);
  return true;
}

std::vector<uint8_t> build(const Cell& catalog, const Cell& prototype,
                           std::span<const Source> embedded_sources) {
  Cell* base = stack::top;
  detail::Encoder e(Variant::compact, Mode::boot);
  uint32_t records = 0;
  // The global words that have values, each once (a case variant shares
  // its first spelling's value).
  const Node g = context::global;
  const uint32_t n = context::word_count(g);
  for (uint32_t i = 0; i < n; i++) {
    const Cell* w = context::word_cell(g, static_cast<int32_t>(i));
    // A case variant reports its first spelling's index, so only that spelling gets a record.
    if (w->word_index() != static_cast<int32_t>(i)) continue;
    const Cell v = context::values(g)[i];
    if (v.is(TypeId::unset) || format::no_record(v.type())) continue;
    // An op! wrapping a routine! is skipped, since a routine! has no record.
    if (v.is(TypeId::op) && op::wrapped(&v) == TypeId::routine) continue;
    Cell word = *w;
    word.header = static_cast<uint32_t>(TypeId::word);
    e.set_word(&word, &v);
    records++;
  }
  // The roots.
  e.note_root_object(catalog.data1, kCatalog);
  e.note_root_object(prototype.data1, kPrototype);
  e.value(&catalog);
  e.value(&prototype);
  Cell* sources = stack::push_slot();
  block::make_at(sources, 64);
  for (const Source& src : embedded_sources) {
    Cell name;
    string::make_utf8(&name, src.name);
    block::rs_append(sources, &name);
    // The scanned block is held in a stack slot while the lexer fills it, then appended and
    // popped.
    Cell* code = stack::push_slot();
    set_none(code);
    lexer::ScanOptions options;
    lexer::scan(code, reinterpret_cast<const uint8_t*>(src.text.data()),
                static_cast<uint32_t>(src.text.size()), options);
    block::rs_append(sources, code);
    stack::pop(1);
  }
  e.value(sources);
  records += kRootCount;
  stack::top = base;
  return e.finish(records, format::kBootVersion);
}

}  // namespace qelbin::boot

namespace qelbin {

bool decode_roots() {
  const std::span<const uint8_t> data = boot::embedded();
  if (data.empty()) return false;
  codec_q = false;
  // Nothing may be collected while the roots are only on the stack.
  collector::Hold hold;
  Cell* base = stack::top;
  Cell* target = stack::push_slot();
  block::make_at(target, 8);
  decode(data.data(), data.size(), target, Mode::boot, nullptr);
  const Node node = target->node();
  const uint32_t n = memory::series(node)->length();
  // Roots go after whatever the root block already holds: with 40 cells there, the catalog lands
  // at 40, the prototype at 41 and the sources at 42.
  boot::root_base = root::size();
  for (uint32_t i = 0; i < n; i++) root::append(memory::series(node)->cells()[i]);
  boot::root_count = n;
  stack::top = base;
  return true;
}

}  // namespace qelbin

}  // namespace qel
