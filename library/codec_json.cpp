// The fast path of the JSON codec (see library/codec_fast.h).
//
// The readers walk the text's characters in its own unit (1, 2 or 4 bytes)
// and build the values bottom-up: the members of an open container wait in
// a C++ vector of cells and become a block when it closes (no collection
// runs here, so plain cells are safe). Where the Qel code would fail, raise
// or give a value these routines do not make, they answer none and the Qel
// code runs instead.
#include "library/codec_fast.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/stack.h"
#include "core/unwind.h"
#include "evaluator/unwind.h"
#include "datatypes/block.h"
#include "datatypes/map.h"
#include "datatypes/object.h"
#include "datatypes/string.h"
#include "datatypes/word.h"
#include "lexer/lexer.h"
#include "library/codec_common.h"
#include "memory/series.h"
#include "runtime/signals.h"
#include "values/actions.h"
#include "values/context.h"

namespace qel::library::codec_fast {

namespace {

// --- JSON reader

// The grammar's deepest nesting is below 1000 containers; beyond this depth,
// or where the machine stack runs short, the Qel code runs (and reports the
// limit where it has one).
constexpr int32_t kMaxJsonDepth = 500;

// Whether a number's text that no double holds lies above the largest
// (else below the smallest): the decimal exponent of its first significant
// digit is positive.
bool beyond_top(std::string_view t) {
  size_t i = t[0] == '-' ? 1 : 0;
  int64_t place = 0;  // where the first significant digit stands
  bool found = false;
  int64_t int_digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++, int_digits++)
    if (!found && t[i] != '0') {
      found = true;
      place = int_digits;
    }
  int64_t magnitude = found ? int_digits - place : 0;
  if (i < t.size() && t[i] == '.') {
    int64_t zeros = 0;
    for (i++; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++) {
      if (!found && t[i] != '0') {
        found = true;
        magnitude = -zeros;
      }
      zeros++;
    }
  }
  if (!found) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    const bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    int64_t e = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++) e = std::min<int64_t>(e * 10 + (t[i] - '0'), 1000000000);
    magnitude += negative ? -e : e;
  }
  return magnitude > 0;
}

// Thrown inside the reader to decline.
struct Decline {};

template <class T>
class JsonReader {
 public:
  explicit JsonReader(Chars<T> text) : s_(text.p), n_(text.n) {}

  // The value of the whole text, or false.
  bool read(Cell* out) {
    try {
      skip_ws();
      value(out, 0);
      skip_ws();
      return i_ == n_;
    } catch (const Decline&) {
      return false;
    }
  }

 private:
  const T* s_;
  int32_t n_;
  int32_t i_ = 0;
  uint32_t values_ = 0;
  std::vector<Cell> members_;
  std::u32string text_;
  // The key of each key text met: a word, or none for a string key.
  std::unordered_map<std::u32string, Cell> keys_;

  uint32_t at(int32_t i) const { return i < n_ ? static_cast<uint32_t>(s_[i]) : 0xFFFFFFFFu; }

  void skip_ws() {
    while (i_ < n_) {
      uint32_t c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      i_++;
    }
  }

  void expect(uint32_t c) {
    if (at(i_) != c) throw Decline{};
    i_++;
  }

  bool literal(const char* word) {
    int32_t k = 0;
    for (; word[k]; k++)
      if (at(i_ + k) != static_cast<unsigned char>(word[k])) return false;
    i_ += k;
    return true;
  }

  void value(Cell* out, int32_t depth) {
    const uint32_t c = at(i_);
    switch (c) {
      case 't':
        if (!literal("true")) throw Decline{};
        set_logic(out, true);
        return;
      case 'f':
        if (!literal("false")) throw Decline{};
        set_logic(out, false);
        return;
      case 'n':
        if (!literal("null")) throw Decline{};
        set_none(out);
        return;
      case '"': {
        // Most strings hold no escape: copied as they are.
        int32_t k = i_ + 1;
        while (k < n_) {
          const uint32_t ch = s_[k];
          if (ch == '"' || ch == '\\' || ch < 0x20) break;
          k++;
        }
        if (k < n_ && s_[k] == '"') {
          make_string_of(out, s_ + i_ + 1, k - i_ - 1);
          i_ = k + 1;
          return;
        }
        string_text();
        make_string(out, text_);
        return;
      }
      case '{':
        object(out, depth + 1);
        return;
      case '[':
        array(out, depth + 1);
        return;
      default:
        number(out);
    }
  }

  // Reads a string literal into text_, its escapes decoded.
  void string_text() {
    expect('"');
    text_.clear();
    for (;;) {
      // A run of plain characters at once.
      int32_t k = i_;
      while (k < n_) {
        const uint32_t ch = s_[k];
        if (ch == '"' || ch == '\\' || ch < 0x20) break;
        k++;
      }
      const size_t have = text_.size();
      text_.resize(have + static_cast<size_t>(k - i_));
      for (int32_t j = i_; j < k; j++) text_[have + static_cast<size_t>(j - i_)] = s_[j];
      i_ = k;
      if (i_ >= n_) throw Decline{};
      uint32_t c = s_[i_++];
      if (c == '"') return;
      if (c < 0x20) throw Decline{};
      uint32_t e = at(i_++);
      switch (e) {
        case '"': case '\\': case '/': text_.push_back(e); break;
        case 'b': text_.push_back(8); break;
        case 'f': text_.push_back(12); break;
        case 'n': text_.push_back(10); break;
        case 'r': text_.push_back(13); break;
        case 't': text_.push_back(9); break;
        case 'u': {
          int32_t u = unit();
          if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate: a low one must follow at once.
            if (at(i_) != '\\' || at(i_ + 1) != 'u') throw Decline{};
            i_ += 2;
            int32_t low = unit();
            if (low < 0xDC00 || low > 0xDFFF) throw Decline{};
            u = 0x10000 + (u - 0xD800) * 1024 + (low - 0xDC00);
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            throw Decline{};
          }
          text_.push_back(static_cast<char32_t>(u));
          break;
        }
        default:
          throw Decline{};
      }
    }
  }

  // Four hexadecimal digits as a code unit.
  int32_t unit() {
    int32_t v = 0;
    for (int32_t k = 0; k < 4; k++) {
      int32_t d = hex_digit(at(i_ + k));
      if (d < 0) throw Decline{};
      v = v * 16 + d;
    }
    i_ += 4;
    return v;
  }

  static bool digit(uint32_t c) { return c >= '0' && c <= '9'; }

  // opt "-", 0 or a digit 1-9 and digits, opt a fraction, opt an exponent;
  // the value is what the lexer makes of the text.
  void number(Cell* out) {
    const int32_t start = i_;
    if (at(i_) == '-') i_++;
    if (!digit(at(i_))) throw Decline{};
    if (at(i_) == '0') {
      i_++;
    } else {
      while (digit(at(i_))) i_++;
    }
    const int32_t int_end = i_;
    bool plain = true;
    if (at(i_) == '.' && digit(at(i_ + 1))) {
      i_ += 2;
      while (digit(at(i_))) i_++;
      plain = false;
    }
    if (at(i_) == 'e' || at(i_) == 'E') {
      int32_t k = i_ + 1;
      if (at(k) == '+' || at(k) == '-') k++;
      if (digit(at(k))) {
        while (digit(at(k))) k++;
        i_ = k;
        plain = false;
      }
    }
    const int32_t len = i_ - start;
    const int32_t digits = int_end - start - (at(start) == '-' ? 1 : 0);
    if (plain && digits <= 9) {
      int32_t v = 0;
      for (int32_t k = int_end - digits; k < int_end; k++) v = v * 10 + static_cast<int32_t>(s_[k] - '0');
      set_integer(out, at(start) == '-' ? -v : v);
      return;
    }
    std::string bytes(static_cast<size_t>(len), '\0');
    for (int32_t k = 0; k < len; k++) bytes[static_cast<size_t>(k)] = static_cast<char>(s_[start + k]);
    if (!number_value(bytes, out)) throw Decline{};
  }

  // Whether a key text reads as a word: not a digit or "'" first, none of
  // the characters that end a word, and the lexer reads it as one word.
  // Declines on text where turning it into a word would need more care
  // (control characters, a character outside ASCII first).
  bool key_word(const std::u32string& key, Cell* word) {
    if (key.empty()) return false;
    const char32_t first = key[0];
    if (first >= 0x80) throw Decline{};
    if ((first >= '0' && first <= '9') || first == '\'') return false;
    std::string utf8;
    for (char32_t c : key) {
      switch (c) {
        case '/': case '\\': case '^': case ',': case '[': case ']': case '(': case ')':
        case '{': case '}': case '"': case '#': case '%': case '$': case '@': case ':':
        case ';': case '\n': case 0xA0: case ' ': case '\t': case '\r': case '<': case '>':
          return false;
        default:
          break;
      }
      if (c < 0x20) throw Decline{};
      if (c < 0x80) {
        utf8.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
        utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else if (c < 0x10000) {
        utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
        utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
        utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    const TypeId t = word::scan_hook(utf8);
    if (t == TypeId::word) {
      *word = word::load(utf8);
      word->reset_header(TypeId::word);
      return true;
    }
    // Another word kind would be made with its decoration taken off.
    if (is_any_word(t)) throw Decline{};
    return false;
  }

  // The last key met at each of a few slots (by length and first and last
  // characters): objects repeat their keys, and a hit spares the hashing.
  struct RecentKey {
    std::u32string text;
    Cell key;
  };
  RecentKey recent_[64];

  // A key without escapes found among the recent ones, read at once.
  bool recent_key(Cell* out) {
    if (at(i_) != '"') return false;
    int32_t k = i_ + 1;
    while (k < n_) {
      const uint32_t ch = s_[k];
      if (ch == '"' || ch == '\\' || ch < 0x20) break;
      k++;
    }
    if (k >= n_ || s_[k] != '"' || k == i_ + 1) return false;
    const size_t len = static_cast<size_t>(k - i_ - 1);
    const T* p = s_ + i_ + 1;
    RecentKey& r = recent_[slot_of(len, p[0], p[len / 2], p[len - 1])];
    if (r.text.size() != len || r.key.is(TypeId::none)) return false;
    for (size_t j = 0; j < len; j++)
      if (r.text[j] != p[j]) return false;
    *out = r.key;
    i_ = k + 1;
    return true;
  }

  static size_t slot_of(size_t len, uint32_t first, uint32_t middle, uint32_t last) {
    return (len * 31 + first * 7 + middle * 3 + last) & 63;
  }

  void key(Cell* out) {
    const size_t slot =
        text_.empty() ? 0
                      : slot_of(text_.size(), text_.front(), text_[text_.size() / 2], text_.back());
    RecentKey& r = recent_[slot];
    if (!r.text.empty() && r.text == text_) {
      if (r.key.is(TypeId::none)) {
        make_string(out, text_);
      } else {
        *out = r.key;
      }
      return;
    }
    auto found = keys_.find(text_);
    if (found == keys_.end()) {
      Cell w;
      set_none(&w);
      if (!key_word(text_, &w)) set_none(&w);
      found = keys_.emplace(text_, w).first;
    }
    r.text = text_;
    r.key = found->second;
    if (found->second.is(TypeId::none)) {
      make_string(out, text_);
    } else {
      *out = found->second;
    }
  }

  // The members from `base` on become the block (or map) in `out`.
  void close(Cell* out, size_t base, bool map) {
    Cell blk;
    make_block(&blk, members_.data() + base, members_.size() - base);
    const int32_t count = static_cast<int32_t>(members_.size() - base);
    members_.resize(base);
    if (!map) {
      *out = blk;
      return;
    }
    Cell* slot = stack::push_slot();
    map::make_at(slot, &blk, count < 2 ? 1 : count / 2);  // room for its pairs
    *out = *slot;
    stack::pop(1);
  }

  // An object's members or an array's items between `first` and `last`,
  // separated by commas: `item` reads one and pushes what it read onto
  // members_, from which `close` then makes the map or block.
  template <class Item>
  void sequence(Cell* out, int32_t depth, char first, char last, bool map, Item item) {
    if (depth > kMaxJsonDepth || stack::machine_stack_short()) throw Decline{};
    expect(first);
    skip_ws();
    const size_t base = members_.size();
    if (at(i_) != static_cast<uint32_t>(last)) {
      for (;;) {
        // Ctrl-C at the console halts a long text between two stretches
        // of 2^16 values (what was read is only in this reader).
        if ((++values_ & 0xFFFF) == 0) runtime::halt_point();
        item();
        skip_ws();
        if (at(i_) != ',') break;
        i_++;
        skip_ws();
      }
    }
    expect(last);
    close(out, base, map);
  }

  void object(Cell* out, int32_t depth) {
    sequence(out, depth, '{', '}', true, [&] {
      Cell k;
      if (!recent_key(&k)) {
        string_text();
        key(&k);
      }
      members_.push_back(k);
      skip_ws();
      expect(':');
      skip_ws();
      Cell v;
      value(&v, depth);
      members_.push_back(v);
    });
  }

  void array(Cell* out, int32_t depth) {
    sequence(out, depth, '[', ']', false, [&] {
      Cell v;
      value(&v, depth);
      members_.push_back(v);
    });
  }
};

}  // namespace

void json_decode(const Cell* text, Cell* out) {
  Cell v;
  set_none(&v);
  const bool ok = with_chars(text, [&](auto chars) {
    JsonReader<std::remove_const_t<std::remove_pointer_t<decltype(chars.p)>>> reader(chars);
    return reader.read(&v);
  });
  if (!ok) {
    set_none(out);
    return;
  }
  make_block(out, &v, 1);
}

namespace {

// --- JSON writer

class JsonWriter {
 public:
  JsonWriter(const Cell* indent, bool ascii) : ascii_(ascii) {
    if (indent && indent->is(TypeId::string)) {
      pretty_ = true;
      with_chars(indent, [&](auto chars) {
        for (int32_t k = 0; k < chars.n; k++) indent_.push_back(chars.p[k]);
        return true;
      });
    }
    string::rs_make_at(&scratch_, 32);
  }

  // The text of the value, or false.
  bool write(const Cell* value, Cell* out) {
    try {
      this->value(value);
    } catch (const Decline&) {
      return false;
    }
    out_.make(out);
    return true;
  }

 private:
  bool ascii_;
  bool pretty_ = false;
  std::u32string indent_;
  int32_t level_ = 0;
  TextOut out_;
  Cell scratch_;
  // The containers being written, outermost first (their nodes).
  std::vector<Node> nesting_;

  void text(const char* t) {
    while (*t) out_.push_back(static_cast<unsigned char>(*t++));
  }

  // Writes what form (or mold) writes of the value into scratch_.
  void formed(const Cell* value, bool mold) {
    string::rs_reset(&scratch_);
    Cell v = *value;
    if (mold) {
      actions::call_mold(&v, &scratch_, {}, nullptr, INT32_MAX, 0);
    } else {
      actions::call_form(&v, &scratch_, nullptr, INT32_MAX);
    }
  }

  // Appends n characters as they are, in one step.
  template <class T>
  void append_run(const T* p, int32_t n) {
    if (n > 0) out_.append(p, static_cast<size_t>(n));
  }

  void newline_indent(int32_t change) {
    level_ += change;
    out_.push_back('\n');
    for (int32_t k = 0; k < level_; k++) out_.append(indent_.data(), indent_.size());
  }

  void hex4(uint32_t u) {
    static const char digits[] = "0123456789ABCDEF";
    text("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out_.push_back(static_cast<unsigned char>(digits[(u >> shift) & 15]));
  }

  void string_value(const Cell* str) {
    with_chars(str, [&](auto chars) {
      escaped(chars.p, chars.n);
      return true;
    });
  }

  // The characters as a JSON string: plain ones as they are, the others as
  // their escape or as \u code units.
  template <class T>
  void escaped(const T* p, int32_t n) {
    out_.push_back('"');
    {
      // Runs of plain characters are appended whole.
      int32_t plain_from = 0;
      for (int32_t k = 0; k < n; k++) {
        const uint32_t c = p[k];
        // A surrogate alone is escaped too: as it is, it has no UTF-8 form.
        const bool normal = c >= 0x20 && c != '"' && c != '\\' && (c < 0xD800 || c > 0xDFFF) &&
                            (!ascii_ || c <= 0x7F);
        if (normal) continue;
        append_run(p + plain_from, k - plain_from);
        plain_from = k + 1;
        switch (c) {
          case '"': text("\\\""); break;
          case '\\': text("\\\\"); break;
          case 8: text("\\b"); break;
          case 12: text("\\f"); break;
          case 10: text("\\n"); break;
          case 13: text("\\r"); break;
          case 9: text("\\t"); break;
          default:
            if (c < 0x10000) {
              hex4(c);
            } else {
              hex4(0xD800 + ((c - 0x10000) >> 10));
              hex4(0xDC00 + ((c - 0x10000) & 1023));
            }
        }
      }
      append_run(p + plain_from, n - plain_from);
    }
    out_.push_back('"');
  }

  // Other values as the JSON string of their form (text types) or mold.
  void as_text(const Cell* v, bool mold) {
    formed(v, mold);
    string_value(&scratch_);
  }

  void enter(Node node) {
    for (Node n : nesting_)
      if (n == node) throw Decline{};  // the Qel code reports the cycle
    if (nesting_.size() >= static_cast<size_t>(kMaxJsonDepth) || stack::machine_stack_short()) throw Decline{};
    nesting_.push_back(node);
  }

  void open(uint32_t c, bool empty) {
    out_.push_back(c);
    if (!empty && pretty_) newline_indent(1);
  }
  void separator() {
    out_.push_back(',');
    if (pretty_) newline_indent(0);
  }
  void close(uint32_t c, bool empty) {
    if (!empty && pretty_) newline_indent(-1);
    out_.push_back(c);
  }

  void block(const Cell* blk) {
    enter(blk->node());
    const int32_t count = block::rs_length_q(blk);
    const Cell* cells = block::first_cell(blk) + blk->head();
    open('[', count <= 0);
    for (int32_t k = 0; k < count; k++) {
      if (k > 0) separator();
      // Ctrl-C at the console halts a long block between two stretches of
      // 2^16 values (the text is only in this writer).
      if ((k & 0xFFFF) == 0xFFFF) runtime::halt_point();
      value(cells + k);
    }
    close(']', count <= 0);
    nesting_.pop_back();
  }

  // A word as a key: the JSON string of its spelling.
  void word_key(Cell* key) {
    key->reset_header(TypeId::word);
    formed(key, false);
    string_value(&scratch_);
  }

  // An object by its words, as `words-of` and `select` give them.
  void object_value(const Cell* obj) {
    const Node ctx = obj->data1;
    enter(ctx);
    const int32_t count = static_cast<int32_t>(context::word_count(ctx));
    open('{', count == 0);
    for (int32_t k = 0; k < count; k++) {
      if (k > 0) separator();
      Cell key = context::bound_word(ctx, k);
      word_key(&key);
      text(pretty_ ? ": " : ":");
      const Cell* v = object::find_value(obj, &key);
      if (v->type() == TypeId::none_id) throw Decline{};  // unset: the Qel code molds it
      value(v);
    }
    close('}', count == 0);
    nesting_.pop_back();
  }

  void map_value(const Cell* m) {
    enter(m->node());
    Cell pairs{static_cast<uint32_t>(TypeId::block), 0, m->node(), 0};
    const int32_t count = block::rs_length_q(&pairs);
    const Cell* cells = block::first_cell(&pairs);
    const bool empty = map::size(m) == 0;
    open('{', empty);
    bool first = true;
    for (int32_t k = 0; k + 1 < count; k += 2) {
      if (cells[k + 1].header == 0) continue;  // a removed entry
      if (!first) separator();
      first = false;
      Cell key = cells[k];
      if (is_any_word(key.type())) {
        word_key(&key);
      } else if (key.is(TypeId::string)) {
        string_value(&key);
      } else {
        throw Decline{};
      }
      text(pretty_ ? ": " : ":");
      value(&cells[k + 1]);
    }
    close('}', empty);
    nesting_.pop_back();
  }

  void value(const Cell* v) {
    switch (v->type()) {
      case TypeId::none: text("null"); break;
      case TypeId::logic: text(v->logic() ? "true" : "false"); break;
      case TypeId::integer: text(std::to_string(v->integer()).c_str()); break;
      case TypeId::float_:
      case TypeId::percent: {
        const double d = v->real();
        if (d != d || d == HUGE_VAL || d == -HUGE_VAL) {
          text("null");
        } else {
          Cell f;
          set_float(&f, d);
          formed(&f, true);
          with_chars(&scratch_, [&](auto chars) {
            append_run(chars.p, chars.n);
            return true;
          });
        }
        break;
      }
      case TypeId::file: case TypeId::url: case TypeId::tag: case TypeId::email:
      case TypeId::char_:
        as_text(v, false);
        break;
      case TypeId::word: case TypeId::set_word: case TypeId::lit_word:
      case TypeId::get_word: case TypeId::refinement: case TypeId::issue: case TypeId::pair:
      case TypeId::tuple: case TypeId::date: case TypeId::time: case TypeId::money:
        as_text(v, true);
        break;
      case TypeId::string: string_value(v); break;
      case TypeId::block: block(v); break;
      case TypeId::map: map_value(v); break;
      case TypeId::object: object_value(v); break;
      default: throw Decline{};
    }
  }
};

}  // namespace

void json_encode(const Cell* value, const Cell* indent, bool ascii, Cell* out) {
  JsonWriter writer(indent, ascii);
  if (!writer.write(value, out)) set_none(out);
}

bool number_value(std::string_view text, Cell* out) {
  const bool negative = text[0] == '-';
  const bool plain = text.find_first_of(".eE") == std::string_view::npos;
  double d;
  if (!plain) {
    // A float in range reads as the lexer reads it (the shortest-digits
    // conversion). As the lexer does, the sign is applied as 0 - v (-0.0
    // reads as 0.0).
    auto [end, ec] = std::from_chars(text.data() + (negative ? 1 : 0), text.data() + text.size(), d);
    if (ec == std::errc() && end == text.data() + text.size()) {
      set_float(out, negative ? 0.0 - d : d);
      return true;
    }
  }
  {
    exits::Mark mark;
    Cell* slot = stack::push_slot();
    set_none(slot);
    try {
      lexer::ScanOptions options;
      options.one = true;
      lexer::scan(slot, reinterpret_cast<const uint8_t*>(text.data()),
                  static_cast<uint32_t>(text.size()), options);
    } catch (const NonLocalExit& e) {
      // (The lexer's syntax error for a number too long for it.)
      if (e.level != level::error) throw;
      mark.restore();
      slot = stack::push_slot();
      set_none(slot);
    }
    *out = *slot;
    mark.restore();
    if (out->is(TypeId::integer) || out->is(TypeId::float_)) return true;
  }
  // The lexer refuses a number this long: it is the double nearest to it,
  // and beyond the doubles' range 1.#INF (as the lexer reads 1e400) or 0.0.
  auto [end, ec] = std::from_chars(text.data() + (negative ? 1 : 0), text.data() + text.size(), d);
  if (end != text.data() + text.size()) return false;
  if (ec == std::errc::result_out_of_range)
    d = beyond_top(text) ? HUGE_VAL : 0.0;
  else if (ec != std::errc())
    return false;
  set_float(out, negative ? 0.0 - d : d);
  return true;
}

}  // namespace qel::library::codec_fast
