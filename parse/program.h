// Rules blocks prepared into steps for the prepared parse engine
// (parse/compiled.cpp), and the table that keeps them.
//
// A program is made from a rules block's cells from its head on, and only
// from them: each rule of the block (a value, or a keyword with what it
// takes) becomes one step (an Op) that knows where the rule begins and ends
// in the block, which step follows it when it matches (`next`) and which
// alternative is tried when it fails (`alt`). A rule that takes a sub-rule
// (`some`, `copy`, a count ...) holds the step of that sub-rule (`sub`).
// What the cells alone cannot say (a word's value, a paren's result) is read
// when the step runs, so a word rebound during a parse is seen at once; an
// error the walker raises when it meets a rule is a step that raises it.
// Where the walker's reading of the rules depends on values (a word holding
// a count, the extent of a skipped rule) or the rule is one the prepared
// engine leaves to the walker, the step hands the call over to it (`insert`
// with a word that holds a position: the value is the rule after it).
//
// A program is used only while its block holds the cells it was made from.
// A block once prepared carries series_flag::compiled, so every change to its
// cells moves memory::code_epoch: a program found current at the present
// epoch is used without comparing cells; after the epoch moved, its cells
// are compared again (and a program whose block changed is made again).
// Programs live outside the series memory and are freed only between two
// top-level parses, so a step's pointer to another program stays valid while
// any parse runs.
#pragma once

#include <cstdint>

#include "core/cell.h"
#include "core/errors.h"

namespace qel::parse {

struct Program;
struct Dispatch;
struct PureParen;

enum class Code : uint8_t {
  // Tests of the input that run no code.
  skip, end, none, fail, literal, type,
  // Rules whose meaning depends on values read when they run.
  word, block, paren, set_word, get_word,
  // A paren tried in its prepared form first (compiled.cpp's PureParen);
  // made a plain `paren` step once that does not apply.
  pure_paren,
  // Rules over a sub-rule (the step at `sub`).
  repeat, zero, to, thru, copy, set, not_, ahead, case_, collect, keep,
  // Rules that take a paren.
  keep_paren, if_,
  // Rules that change the input or enter a series in it (into, remove:
  // over a sub-rule; insert: a value; change: a sub-rule, then a value).
  into, remove, insert, change,
  break_, reject,
  // An empty alternative: the block matched.
  succeed,
  // Raises a script error (`error`, with `value` as its argument).
  error,
  // Hands the call over to the walker before this rule.
  walk,
};

// What a step's first test is: how the engine may find that it fails at
// the input with nothing else done (see compiled.cpp).
enum class Test : uint8_t {
  none,   // it cannot be known without running the step
  value,  // the character or charset in `value`
  word,   // the value of the word in `value`: a character, a charset or a block
  block,  // the block in `value`: all its alternatives fail so
  sub,    // the step fails when its sub-rule does, with nothing done before
};

inline constexpr int32_t kNone = -1;  // no step: the block ends (next) or fails (alt)

// The most cells the rule entries of a chain of Test::sub steps may take
// (three each): a longer chain has no first test, so that the cells a
// passed-over step would have pushed stay bounded (see compiled.cpp).
inline constexpr int32_t kMaxTestCells = 12;

// Flags of a step.
inline constexpr uint8_t kSubRule = 0x01;    // the sub-rule of another step
inline constexpr uint8_t kWhile = 0x02;      // repeat: `while` (no progress test)
inline constexpr uint8_t kCountWord = 0x04;  // repeat, zero: the value after the count is a word
                                             // that may hold a second count (at `word_pos`)
inline constexpr uint8_t kPick = 0x08;       // keep: `keep pick`
inline constexpr uint8_t kNoRule = 0x10;     // case: the rule after the word is missing;
                                             // change: the value after the rule is missing
inline constexpr uint8_t kQuick = 0x20;      // repeat: from `any`, `some` or `opt` (copy and set
                                             // take such a repetition's run at once)
inline constexpr uint8_t kPosWord = 0x40;    // insert, change: the word at `word_pos` may hold
                                             // a position in the input (read when it runs)
inline constexpr uint8_t kOnly = 0x80;       // insert, change: `only`

struct Op {
  Code code;
  uint8_t flags = 0;
  uint8_t how = 0;  // collect: 0 plain, 1 set, 2 into, 3 after
  Test test = Test::none;
  uint8_t test_cells = 0;  // Test::sub: the cells of the rule entries down to the test
  ErrorCode error = ErrorCode{};
  int32_t pos = 0;   // the rule's first value in the block
  int32_t last = 0;  // its last value
  int32_t next = kNone;
  int32_t alt = kNone;
  int32_t sub = kNone;
  int32_t min = 0, max = 0;  // repeat bounds (-1: no limit)
  int32_t word_pos = 0;      // kCountWord: the word after the count
  int32_t alt_no = 0;        // a step of a sequence: the number of its alternative
  Cell value{};              // the literal, word, paren, block, target word or error argument
  union {
    // The program of the block a block step (or a word step) entered last.
    Program* callee = nullptr;
    // A paren step's paren kept prepared while it is pure (compiled.cpp);
    // kept when the step is made a plain paren step, until the program is
    // freed. (No paren step has a callee.)
    PureParen* pure;
  };
};

struct Program {
  Node node = 0;
  int32_t head = 0;
  int32_t n = 0;           // the block's cells (from position 0 to its tail)
  uint64_t epoch = 0;      // memory::code_epoch when last found current
  int32_t start = kNone;   // the first alternative's first step (kNone: an empty block)
  bool testable = false;   // every alternative's first step has a first test
  // One alternative, whose first test is a character or a charset given in
  // the rules: that value (in its step), else null.
  const Cell* one_value = nullptr;
  // One alternative of tests that run no code and enter no block (`skip`,
  // literals, words, counted runs of those, `to`/`thru` a literal): `copy`
  // and `set` may match it without entering it (compiled.cpp).
  bool plain = false;
  int32_t alts = 0;        // the alternatives: their first steps, in order, in alt_ops
  int32_t* alt_ops = nullptr;
  Dispatch* dispatch = nullptr;  // what their first tests answered (compiled.cpp)
  int32_t op_count = 0;
  Cell* cells = nullptr;   // the cells [head, n) it was made from
  Op* ops = nullptr;
  Program* retired = nullptr;  // the list of programs made again
};

// The program of a rules block (at its head, clamped), made or checked
// against the block's cells; null when the table is full while a parse
// runs (the engine then hands the call over to the walker).
Program* program_for(const Cell& block);

// True when the program was made from what its block holds now.
bool program_current(Program* p);

// Parses running the prepared engine, counted so that programs are freed
// only when none runs.
extern uint32_t running;
// Frees every program when the table has grown past its size and no parse
// runs.
void trim_programs();
// Frees a paren step's prepared form (compiled.cpp).
void free_pure_paren(PureParen* p);

}  // namespace qel::parse
