// The fast path of the CSV codec (see library/codec_fast.h).
//
// The reader walks the text's characters in its own unit (1, 2 or 4 bytes)
// and keeps the fields and lines in C++ vectors of cells until they become
// blocks (no collection runs here, so plain cells are safe). Where the Qel code would fail, raise
// or give a value these routines do not make, they answer none and the Qel
// code runs instead.
#include "library/codec_fast.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "datatypes/block.h"
#include "datatypes/string.h"
#include "library/codec_common.h"
#include "memory/series.h"
#include "values/actions.h"

namespace qel::library::codec_fast {

namespace {

// --- CSV reader

template <class T>
class CsvReader {
 public:
  CsvReader(Chars<T> text, uint32_t delimiter, uint32_t quote)
      : s_(text.p), n_(text.n), delimiter_(delimiter), quote_(quote) {}

  // The lines, or false.
  bool read(Cell* out) {
    std::vector<Cell> lines;
    std::vector<Cell> fields;
    size_t longest = 0;
    bool first = true;
    int32_t i = 0;
    while (i < n_) {
      fields.clear();
      for (;;) {
        text_.clear();
        Cell field;
        if (i < n_ && s_[i] == quote_) {
          int32_t j = i + 1;
          // Most quoted fields hold no doubled quote: copied as they are.
          while (j < n_ && s_[j] != quote_) j++;
          if (j < n_ && ends_field(j + 1)) {
            make_string_of(&field, s_ + i + 1, j - i - 1);
            i = j + 1;
          } else {
            j = i + 1;
            for (;;) {
              if (j >= n_) return false;  // not closed: the Qel code names the line
              const uint32_t c = s_[j];
              if (c != quote_) {
                text_.push_back(c);
                j++;
              } else if (j + 1 < n_ && s_[j + 1] == quote_) {
                text_.push_back(c);
                j += 2;
              } else {
                j++;
                break;
              }
            }
            // Text after the closing quote belongs to the field as it is
            // written (a"b"c reads as bc), as the grammar reads it.
            for (i = j; !ends_field(i); i++) text_.push_back(s_[i]);
            make_string(&field, text_);
          }
        } else {
          const int32_t start = i;
          while (i < n_) {
            const uint32_t c = s_[i];
            if (c == delimiter_ || c == '\n' || c == '\r') break;
            i++;
          }
          make_string_of(&field, s_ + start, i - start);
        }
        fields.push_back(field);
        if (i < n_ && s_[i] == delimiter_) {
          i++;
          continue;
        }
        break;
      }
      if (i < n_) {
        i += (s_[i] == '\r' && i + 1 < n_ && s_[i + 1] == '\n') ? 2 : 1;
      }
      if (first) {
        longest = fields.size();
        first = false;
      } else if (fields.size() != longest) {
        return false;  // the Qel code makes the error
      }
      Cell line;
      make_block(&line, fields.data(), fields.size());
      lines.push_back(line);
    }
    make_block(out, lines.data(), lines.size());
    return true;
  }

 private:
  // Whether a field ends at i: the end of the text, a delimiter or a line end.
  bool ends_field(int32_t i) const {
    return i >= n_ || s_[i] == delimiter_ || s_[i] == '\n' || s_[i] == '\r';
  }

  const T* s_;
  int32_t n_;
  uint32_t delimiter_;
  uint32_t quote_;
  std::u32string text_;
};

// --- CSV writer

// Whether form (or, for floats and percents, mold/all) of the type evaluates
// no Qel code and the writer takes it.
bool csv_field_type(TypeId t) {
  switch (t) {
    case TypeId::none: case TypeId::logic: case TypeId::integer: case TypeId::float_:
    case TypeId::percent: case TypeId::char_: case TypeId::string: case TypeId::file:
    case TypeId::url: case TypeId::tag: case TypeId::email: case TypeId::word:
    case TypeId::set_word: case TypeId::lit_word: case TypeId::get_word:
    case TypeId::refinement: case TypeId::issue: case TypeId::pair: case TypeId::tuple:
    case TypeId::date: case TypeId::time: case TypeId::money:
      return true;
    default:
      return false;
  }
}

class CsvWriter {
 public:
  CsvWriter(uint32_t delimiter, uint32_t quote) : delimiter_(delimiter), quote_(quote) {
    string::rs_make_at(&scratch_, 64);
  }

  void line(const Cell* fields, int32_t count) {
    const size_t start = out_.size();
    for (int32_t k = 0; k < count; k++) {
      if (k > 0) out_.push_back(delimiter_);
      field(fields + k);
    }
    // A lone empty field is quoted: an empty line reads as no fields.
    if (count > 0 && out_.size() == start) {
      out_.push_back(quote_);
      out_.push_back(quote_);
    }
    out_.push_back('\n');
  }

  TextOut out_;

 private:
  uint32_t delimiter_;
  uint32_t quote_;
  Cell scratch_;

  void field(const Cell* value) {
    const Cell* text = value;
    if (!value->is(TypeId::string)) {
      string::rs_reset(&scratch_);
      Cell v = *value;
      if (v.is(TypeId::float_) || v.is(TypeId::percent)) {
        actions::call_mold(&v, &scratch_, {.all = true}, nullptr, INT32_MAX, 0);
      } else {
        actions::call_form(&v, &scratch_, nullptr, INT32_MAX);
      }
      text = &scratch_;
    }
    with_chars(text, [&](auto chars) {
      put(chars.p, static_cast<size_t>(chars.n));
      return true;
    });
  }

  // The characters as a field: as they are, or quoted with their quotes
  // doubled when they hold a quote, the delimiter, a space or a line end.
  template <class T>
  void put(const T* p, size_t n) {
    bool quoted = false;
    for (size_t k = 0; k < n; k++) {
      const uint32_t c = p[k];
      if (c == quote_ || c == delimiter_ || c == ' ' || c == '\n' || c == '\r') {
        quoted = true;
        break;
      }
    }
    if (!quoted) {
      out_.append(p, n);
      return;
    }
    out_.push_back(quote_);
    // Each quote ends a run and starts the next, so it is written twice.
    size_t from = 0;
    for (size_t k = 0; k < n; k++) {
      if (p[k] != quote_) continue;
      out_.append(p + from, k + 1 - from);
      from = k;
    }
    out_.append(p + from, n - from);
    out_.push_back(quote_);
  }
};

}  // namespace

void csv_decode(const Cell* text, uint32_t delimiter, uint32_t quote, Cell* out) {
  if (delimiter == quote || delimiter == '\n' || delimiter == '\r') {
    set_none(out);
    return;
  }
  const bool ok = with_chars(text, [&](auto chars) {
    CsvReader<std::remove_const_t<std::remove_pointer_t<decltype(chars.p)>>> reader(
        chars, delimiter, quote);
    return reader.read(out);
  });
  if (!ok) set_none(out);
}

void csv_encode(const Cell* lines, uint32_t delimiter, uint32_t quote, Cell* out) {
  set_none(out);
  const int32_t count = block::rs_length_q(lines);
  if (count <= 0) return;
  const Cell* cells = block::first_cell(lines) + lines->head();
  // Every line a block of one length, every field of a type taken.
  int32_t length = -1;
  for (int32_t k = 0; k < count; k++) {
    const Cell* line = cells + k;
    int32_t n = 1;
    const Cell* fields = line;
    if (line->is(TypeId::block)) {
      n = block::rs_length_q(line);
      if (n < 0) n = 0;
      fields = block::first_cell(line) + line->head();
    }
    if (length < 0) length = n;
    if (n != length) return;
    for (int32_t f = 0; f < n; f++)
      if (!csv_field_type(fields[f].type())) return;
  }
  CsvWriter writer(delimiter, quote);
  for (int32_t k = 0; k < count; k++) {
    const Cell* line = cells + k;
    if (line->is(TypeId::block)) {
      const int32_t n = block::rs_length_q(line);
      writer.line(block::first_cell(line) + line->head(), n < 0 ? 0 : n);
    } else {
      writer.line(line, 1);
    }
  }
  writer.out_.make(out);
}

}  // namespace qel::library::codec_fast
