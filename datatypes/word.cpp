// word! and its subtypes: actions and registration.
#include "datatypes/word.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/stack.h"
#include "memory/series.h"
#include "text/unicode.h"
#include "values/context.h"
#include "values/datatype.h"
#include "core/errors.h"
#include "datatypes/logic.h"
#include "datatypes/string.h"

namespace qel {

namespace word {

// --- actions

namespace {
// The code points the loader skips before a token besides ASCII blanks (a
// word spelled after one would load as another word).
bool skipped_space(uint32_t cp) { return cp >= 0x80 && (string::is_white(cp) || cp == 0x200B || cp == 0x200C); }

// What each byte may be in a text the direct route below takes: 3 a letter
// (may start it and follow), 1 a digit or - _ ? ! * (may follow), 0 any other.
constexpr std::array<uint8_t, 256> kPlainWordByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) t[static_cast<size_t>(c)] = t[static_cast<size_t>(c - 32)] = 3;
  for (int c = '0'; c <= '9'; c++) t[static_cast<size_t>(c)] = 1;
  for (char c : {'-', '_', '?', '!', '*'}) t[static_cast<uint8_t>(c)] = 1;
  return t;
}();

// The global words the direct route below made last, by their spelling in
// a few thousand places: a text made into a word again (a config's keys, a
// grammar's tokens) skips the name's hashing, the symbol table's probe and
// the global context's. An entry holds for good: symbols are never dropped,
// global words are only ever added and a word's index never changes, so
// the same spelling always loads as the same word (the global node is kept
// only against a context made anew).
struct NameMemo {
  Node global = kNoNode;  // kNoNode: empty
  uint32_t symbol = 0;
  uint32_t index = 0;
  uint32_t length = 0;
  uint64_t words[3] = {};  // the spelling's bytes as Spelling reads them
};
constexpr int32_t kNameMemoMax = 24;
constexpr uint32_t kNameMemoBits = 11;
NameMemo name_memo[1u << kNameMemoBits];

// A spelling of 1 to kNameMemoMax bytes as three words that tell it from
// any other of its length: its first eight bytes (all of them, zero-padded,
// when shorter), its last eight and, past 16 bytes, the eight after the
// first eight (each byte is in one of them).
struct Spelling {
  uint64_t w[3] = {};
  explicit Spelling(const char* p, int32_t len) {
    if (len < 8) {
      if (len >= 4) {
        // (Two loads of four that overlap where len < 8: the bytes they
        // share are the same, so or-ing them places each byte once.)
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + len - 4, 4);
        w[0] = lo | (uint64_t{hi} << (8 * (len - 4)));
      } else {
        for (int32_t i = 0; i < len; i++) w[0] |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
      }
      w[1] = w[0];
      return;
    }
    std::memcpy(&w[0], p, 8);
    std::memcpy(&w[1], p + len - 8, 8);
    if (len > 16) std::memcpy(&w[2], p + 8, 8);
  }
  // The bytes again, into out (room for kNameMemoMax).
  void write(char* out, int32_t len) const {
    std::memcpy(out, &w[0], 8);
    std::memcpy(out + 8, &w[2], 8);
    if (len >= 8) std::memcpy(out + len - 8, &w[1], 8);
  }
};

inline NameMemo& name_memo_of(const Spelling& s, int32_t len) {
  const uint64_t h = (s.w[0] * 0x9E3779B97F4A7C15ull) ^ ((s.w[1] + s.w[2] + static_cast<uint64_t>(len)) * 0xC2B2AE3D27D4EB4Full);
  return name_memo[(h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull >> (64 - kNameMemoBits)];
}

// load() of a plain spelling, through the memo.
Cell load_remembered(const char* spelling, int32_t len) {
  if (len > kNameMemoMax || recording_q())
    return load(std::string_view(spelling, static_cast<size_t>(len)));
  const Spelling s(spelling, len);
  NameMemo& m = name_memo_of(s, len);
  if (m.global == context::global && m.length == static_cast<uint32_t>(len) && m.words[0] == s.w[0] &&
      m.words[1] == s.w[1] && m.words[2] == s.w[2])
    return Cell{static_cast<uint32_t>(TypeId::word), context::global, m.symbol, m.index};
  // (Loaded from a copy: the text's buffer may move meanwhile.)
  char copy[kNameMemoMax];
  s.write(copy, len);
  const Cell w = load(std::string_view(copy, static_cast<size_t>(len)));
  if (w.is(TypeId::word) && w.data1 == context::global && context::global != kNoNode) {
    m.global = context::global;
    m.symbol = w.symbol();
    m.index = w.data3;
    m.length = static_cast<uint32_t>(len);
    std::memcpy(m.words, s.w, sizeof m.words);
  }
  return w;
}

// Makes a word of the given type from text: the text must scan as a word
// type, and the word made must load back as itself (as that type, with that
// spelling): "/1" is no word!, "=" no set-word! ("1" and "=:" load as other
// values).
// The direct route for the common case: a short text of ASCII letters,
// digits and - _ ? ! * that starts with a letter scans as a plain word, and
// so does each decorated spelling of it (name:, :name, 'name, /name). Two
// such texts are left to the scanner: an upper-case A-F start ending in "h"
// may be a hexadecimal number ("FFh"), and anything longer than 64 characters.
// Answers false, having made nothing, when the text is not of that kind.
bool plain_word_from_text(Cell* out, const Cell* text) {
  constexpr int32_t kMax = 64;
  SeriesBuffer* b = string::buffer(text);
  const int32_t head = text->head();
  const int32_t len = string::buffer_length(b) - head;
  if (head < 0 || len <= 0 || len > kMax) return false;
  const uint32_t unit = b->unit();
  const uint8_t* p = string::char_at(b, head);
  const char* spelling;
  char name[kMax];
  if (unit == 1) {
    // One-byte text of these characters is ASCII, so its bytes are the
    // name's UTF-8 as they stand: checked, not copied.
    uint8_t all = kPlainWordByte[p[0]] >> 1;
    for (int32_t i = 1; i < len; i++) all &= kPlainWordByte[p[i]];
    if (!all) return false;
    spelling = reinterpret_cast<const char*>(p);
  } else {
    for (int32_t i = 0; i < len; i++) {
      const uint32_t cp = string::get_char(p + (static_cast<uint32_t>(i) * unit), unit);
      if (cp > 0xFF || !(kPlainWordByte[cp] >> (i == 0 ? 1 : 0))) return false;
      name[i] = static_cast<char>(cp);
    }
    spelling = name;
  }
  if (spelling[0] >= 'A' && spelling[0] <= 'F' && spelling[len - 1] == 'h') return false;
  *out = load_remembered(spelling, len);
  return true;
}

// Script `invalid-chars` with the text, so the report shows what was
// refused ("a b" contains invalid characters).
[[noreturn]] void fire_invalid_chars(const Cell* text) {
  Cell t = *text;
  fire(ErrorCode::script_invalid_chars, &t);
}

void word_from_text(Cell* out, const Cell* text, TypeId type) {
  if (type != TypeId::issue && plain_word_from_text(out, text)) return;
  std::string utf8;
  string::to_utf8(text, utf8);
  // Blanks and control characters around the word are not part of it (the
  // text loads as the word alone): " a" is the word a, not a word spelled
  // with a space that would mold as something else.
  std::string_view name = utf8;
  auto blank = [](char c) { return c != 0 && static_cast<unsigned char>(c) <= 32; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  TypeId t = scan_hook(name);
  if (!is_any_word(t)) fire_invalid_chars(text);
  // Strip the decoration the scanner recognised.
  switch (t) {
    case TypeId::set_word:
      name.remove_suffix(1);
      break;
    case TypeId::lit_word:
    case TypeId::get_word:
    case TypeId::refinement:
    case TypeId::issue:
      name.remove_prefix(1);
      break;
    default:
      break;
  }
  uint32_t n = static_cast<uint32_t>(name.size());
  if (name.empty() ||
      skipped_space(static_cast<uint32_t>(
          unicode::decode_utf8_char_checked(reinterpret_cast<const uint8_t*>(name.data()), &n))))
    fire_invalid_chars(text);
  std::string molded(name);
  switch (type) {
    case TypeId::set_word: molded += ':'; break;
    case TypeId::lit_word: molded.insert(0, 1, '\''); break;
    case TypeId::get_word: molded.insert(0, 1, ':'); break;
    case TypeId::refinement: molded.insert(0, 1, '/'); break;
    default: break;
  }
  if (scan_hook(molded) != type) fire_invalid_chars(text);
  *out = load(name);
}
}  // namespace

Cell* make(Cell* proto, Cell* spec, TypeId type) {
  Cell result;
  switch (spec->type()) {
    case TypeId::datatype: {
      // A type not registered yet has no word in its record: its word is
      // made from the name of its fixed id.
      const TypeId t = datatype::named(spec);
      result = datatype::record(t).word;
      if (!result.is(TypeId::word)) {
        const char* name = type_name(t);
        if (!name) fire_bad_to_arg(type, spec);
        result = load(name);
      }
      break;
    }
    case TypeId::logic:
      result = load(spec->logic() ? "true" : "false");
      break;
    case TypeId::string:
      word_from_text(&result, spec, type);
      break;
    case TypeId::char_: {
      Cell text;
      string::rs_make_at(&text, 4);
      string::append_char(string::buffer(&text), spec->integer() < 0 ? 0 : spec->data3);
      word_from_text(&result, &text, type);
      break;
    }
    case TypeId::word:
    case TypeId::set_word:
    case TypeId::lit_word:
    case TypeId::get_word:
      result = *spec;
      break;
    case TypeId::refinement:
    case TypeId::issue: {
      TypeId t = scan_type(spec);
      if (t != TypeId::word && t != TypeId::set_word && t != TypeId::lit_word &&
          t != TypeId::get_word)
        fire_bad_to_arg(type, spec);
      result = *spec;
      context::bind_word(context::global, &result);
      break;
    }
    default:
      fire_bad_to_arg(type, spec);
  }
  result.reset_header(type);
  *proto = result;
  return proto;
}

int32_t form(Cell* value, Cell* buffer, Cell*, int32_t limit) {
  Cell* sym = symbol::get(value->symbol());
  Cell name;
  set_series(&name, TypeId::string, sym->data2);
  string::concatenate(buffer, &name, -1, 0, string::Keep::yes, string::Mode::append);
  return limit - string::get_rest_length(&name);
}

int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  return form(value, buffer, part, limit);
}

int32_t compare(Cell* value1, Cell* value2, CompareOp op) {
  const TypeId t1 = value1->type(), t2 = value2->type();
  if (!is_any_word(t2) || (t2 == TypeId::issue && t1 != TypeId::issue)) return kNotComparable;
  const SymbolId s1 = value1->symbol(), s2 = value2->symbol();
  const bool word_vs_lit = (t1 == TypeId::word && t2 == TypeId::lit_word) ||
                           (t1 == TypeId::lit_word && t2 == TypeId::word);
  bool equal;
  switch (op) {
    case CompareOp::same:
      equal = s1 == s2 && value1->context() == value2->context() && t1 == t2;
      break;
    case CompareOp::parse_strict_equal:
      equal = word_vs_lit ? s1 == s2 : (t1 == t2 && s1 == s2);
      break;
    case CompareOp::strict_equal:
      equal = t1 == t2 && s1 == s2;
      break;
    case CompareOp::parse_equal:
      equal = word_vs_lit ? symbol::resolve(s1) == symbol::resolve(s2)
                          : (t1 == t2 && symbol::resolve(s1) == symbol::resolve(s2));
      break;
    case CompareOp::equal:
    case CompareOp::not_equal:
    case CompareOp::find:
      equal = symbol::resolve(s1) == symbol::resolve(s2);
      break;
    default: {
      // Orderings (and sorting) compare the spellings as strings.
      Cell a, b;
      set_series(&a, TypeId::string, symbol::string_node(s1));
      set_series(&b, TypeId::string, symbol::string_node(s2));
      return string::compare_values(&a, &b, op);
    }
  }
  return equal ? 0 : 1;
}

void index_q() {
  Cell* w = stack::arguments;
  const int32_t idx = w->word_index();
  if (idx < 0)
    set_none(w);
  else
    set_integer(w, idx + 1);
}

void register_() {
  static constexpr ActionRow word_row{
      .make = make,
      .to = make,
      .form = form,
      .mold = mold,
      .compare = compare,
      .index_q = index_q,
  };
  datatype::register_type(TypeId::word, TypeId::symbol, "word!", word_row);
}

}  // namespace word

// --- subtypes

namespace {
constexpr ActionRow subtype_row(action_fn::mold mold, bool index_q) {
  ActionRow r{.mold = mold};
  if (!index_q) r.index_q = unsupported;
  return r;
}
}  // namespace

namespace set_word {
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  limit = word::form(value, buffer, part, limit);
  return string::emit(buffer, ":", limit);
}
void register_() {
  static constexpr ActionRow row = subtype_row(mold, true);
  datatype::register_type(TypeId::set_word, TypeId::word, "set-word!", row);
}
}  // namespace set_word

namespace lit_word {
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  limit = string::emit(buffer, "'", limit);
  return word::form(value, buffer, part, limit);
}
void register_() {
  static constexpr ActionRow row = subtype_row(mold, true);
  datatype::register_type(TypeId::lit_word, TypeId::word, "lit-word!", row);
}
}  // namespace lit_word

namespace get_word {
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  limit = string::emit(buffer, ":", limit);
  return word::form(value, buffer, part, limit);
}
void register_() {
  static constexpr ActionRow row = subtype_row(mold, true);
  datatype::register_type(TypeId::get_word, TypeId::word, "get-word!", row);
}
}  // namespace get_word

namespace refinement {
int32_t mold(Cell* value, Cell* buffer, bool, bool, bool, Cell* part, int32_t limit, int32_t) {
  limit = string::emit(buffer, "/", limit);
  return word::form(value, buffer, part, limit);
}
void register_() {
  static constexpr ActionRow row = subtype_row(mold, false);
  datatype::register_type(TypeId::refinement, TypeId::word, "refinement!", row);
}
}  // namespace refinement

}  // namespace qel
