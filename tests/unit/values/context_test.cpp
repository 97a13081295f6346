// Contexts and binding: the global context, binding blocks, self, get/set.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/unit/values_support.h"
#include "evaluator/call_stack.h"
#include "memory/collector.h"
#include "values/context.h"
#include "datatypes/logic.h"
#include "datatypes/word.h"

namespace qel {
namespace {
using namespace testing_values;

Cell unbound(TypeId t, const char* name) {
  Cell w;
  set_word_cell(&w, t, 0, symbol::make(name), -1);
  return w;
}

Cell block_of(std::initializer_list<Cell> cells) {
  Node n = memory::alloc_cells(cells.size());
  for (const Cell& c : cells) *append_slot(n) = c;
  Cell b;
  set_series(&b, TypeId::block, n);
  return b;
}

Node object_context(std::initializer_list<const char*> names) {
  Node ctx = context::create(4, context::OnStack::no, context::SelfRef::yes, 0,
                             context::Kind::object);
  for (const char* n : names) {
    Cell w = unbound(TypeId::word, n);
    context::add_word(ctx, &w);
  }
  return ctx;
}

TEST(Context, BindWalksNestedSeriesOnceAndKeepsOtherBindings) {
  setup();
  Node ctx = object_context({"a", "b", "c", "d", "e", "f"});
  Cell paren = block_of({unbound(TypeId::word, "b")});
  paren.set_type(TypeId::paren);
  Cell nested = block_of({paren});
  Cell other = word::load("zz-not-in-ctx");
  Cell blk = block_of({unbound(TypeId::word, "A"), nested, unbound(TypeId::get_word, "c"),
                       unbound(TypeId::lit_word, "d"), unbound(TypeId::refinement, "e"),
                       unbound(TypeId::set_word, "f"), other});
  // The block contains itself: it is walked once.
  *append_slot(blk.node()) = blk;
  context::bind(&blk, ctx, context::SelfRef::no);

  const Cell* c = memory::series(blk.node())->cells();
  for (int i : {0, 2, 3, 4, 5}) {
    EXPECT_EQ(c[i].context(), ctx) << i;
    EXPECT_GE(c[i].word_index(), 0) << i;
  }
  EXPECT_EQ(c[0].word_index(), 0);  // "A" binds case-insensitively to a
  const Cell* inner = memory::series(memory::series(c[1].node())->cells()[0].node())->cells();
  EXPECT_EQ(inner[0].context(), ctx);
  EXPECT_EQ(inner[0].word_index(), 1);
  EXPECT_EQ(c[6].context(), context::global);  // not in ctx: binding kept
}

TEST(Context, SelfAnswersTheOwnerOnlyWhenBoundWithSelf) {
  setup();
  Node ctx = object_context({"self", "x"});
  Cell owner;
  set_integer(&owner, 99);
  *context::owner(ctx) = owner;

  Cell blk = block_of({unbound(TypeId::word, "self")});
  context::bind(&blk, ctx, context::SelfRef::yes);
  Cell w = memory::series(blk.node())->cells()[0];
  EXPECT_EQ(w.word_index(), -1);
  EXPECT_EQ(context::get(&w)->integer(), 99);

  Cell blk2 = block_of({unbound(TypeId::word, "self")});
  context::bind(&blk2, ctx, context::SelfRef::no);
  EXPECT_EQ(memory::series(blk2.node())->cells()[0].word_index(), 0);
}

TEST(Context, SetAddsAMissingWordAndGetFindsIt) {
  setup();
  Node ctx = object_context({"a"});
  Cell w{static_cast<uint32_t>(TypeId::word), ctx, symbol::make("fresh"),
         static_cast<uint32_t>(-1)};
  Cell v;
  set_integer(&v, 5);
  context::set(&w, &v);
  EXPECT_GE(w.word_index(), 1);
  EXPECT_EQ(context::get(&w)->integer(), 5);
  EXPECT_TRUE(context::assigned(ctx, w.word_index()));
  EXPECT_FALSE(context::assigned(ctx, 0));

  Cell again{static_cast<uint32_t>(TypeId::word), ctx, symbol::make("fresh"),
             static_cast<uint32_t>(-1)};
  context::bind_word(ctx, &again);
  EXPECT_EQ(context::get(&again)->integer(), 5);

  Cell nothing{static_cast<uint32_t>(TypeId::word), ctx, symbol::make("nothing"),
               static_cast<uint32_t>(-1)};
  EXPECT_EQ(raised([&] { context::get(&nothing); }), code(ErrorCode::script_no_value));
  Cell loose = unbound(TypeId::word, "loose");
  EXPECT_EQ(raised([&] { context::get(&loose); }), code(ErrorCode::script_not_defined));
}

TEST(Context, CaseVariantsShareOneGlobalValueAndKeepTheirSpelling) {
  setup();
  Cell lower = word::load("prnt-test");
  Cell upper = word::load("Prnt-Test");
  EXPECT_EQ(word::spelling(&upper), "Prnt-Test");
  EXPECT_EQ(upper.word_index(), lower.word_index());
  Cell v;
  set_integer(&v, 3);
  context::set(&upper, &v);
  EXPECT_EQ(context::get(&lower)->integer(), 3);

  // An exact add of the variant shares the slot too.
  Cell exact = context::add_global_symbol(symbol::make("PRNT-TEST"));
  EXPECT_EQ(exact.word_index(), lower.word_index());
  EXPECT_EQ(word::spelling(&exact), "PRNT-TEST");
}

TEST(Context, MakeFromSpecAndCollectSetWords) {
  setup();
  Cell spec = block_of({unbound(TypeId::word, "a"), unbound(TypeId::refinement, "opt"),
                        none_value, unbound(TypeId::lit_word, "A")});
  Node ctx = context::make(&spec, context::OnStack::no, context::SelfRef::no,
                           context::Kind::object);
  EXPECT_EQ(context::word_count(ctx), 2u);
  Cell body = block_of({unbound(TypeId::set_word, "b"), unbound(TypeId::word, "c"),
                        unbound(TypeId::set_word, "a")});
  EXPECT_TRUE(context::collect_set_words(ctx, &body));
  EXPECT_EQ(context::word_count(ctx), 3u);
  EXPECT_FALSE(context::collect_set_words(ctx, &body));
}

Cell word_in(Node ctx, const char* name) {
  Cell w;
  set_word_cell(&w, TypeId::word, ctx, symbol::make(name), -1);
  return w;
}

// Contexts made with the same words share one table and read their words
// from its block until one needs word cells of its own (a write through
// word_cell; clearing the marks gives the cells back); an assigned mark is
// the context's own and takes no word cells. The one that gains a word
// takes its own table and the others do not see the word.
TEST(Context, ContextsWithTheSameWordsShareATableUntilOneGainsAWord) {
  setup();
  Node a = object_context({"x", "y"});
  Node b = context::create(0, context::OnStack::no, context::SelfRef::yes, a,
                           context::Kind::object);
  Node c = context::create(0, context::OnStack::no, context::SelfRef::yes, a,
                           context::Kind::object);
  EXPECT_EQ(context::word_table(a), context::word_table(b));
  EXPECT_EQ(context::word_table(b), context::word_table(c));
  EXPECT_EQ(context::word_block(b), context::word_block(c));
  EXPECT_NE(context::word_block(a), context::word_block(b));
  EXPECT_EQ(context::bound_word(c, 1).context(), c);
  context::mark_assigned(b, 0);
  EXPECT_EQ(context::word_block(b), context::word_block(c));
  EXPECT_TRUE(context::assigned(b, 0));
  EXPECT_FALSE(context::assigned(b, 1));
  EXPECT_FALSE(context::assigned(c, 0));
  EXPECT_FALSE(context::assigned(a, 0));
  EXPECT_EQ(context::word_cell(b, 1)->context(), b);
  EXPECT_NE(context::word_block(b), context::word_block(c));
  EXPECT_TRUE(context::assigned(b, 0));
  context::clear_assigned(b);
  EXPECT_EQ(context::word_block(b), context::word_block(c));
  EXPECT_FALSE(context::assigned(b, 0));

  Cell z = word_in(b, "z");
  EXPECT_EQ(context::add_word(b, &z), 2);
  EXPECT_NE(context::word_table(b), context::word_table(a));
  for (Node other : {a, c}) {
    EXPECT_EQ(context::find_word(other, z.symbol(), context::Case::insensitive), -1);
    EXPECT_EQ(context::word_count(other), 2u);
  }
  // The source gains a word: its copies keep theirs.
  Cell w = word_in(a, "w");
  EXPECT_EQ(context::add_word(a, &w), 2);
  EXPECT_EQ(context::find_word(c, w.symbol(), context::Case::insensitive), -1);
  EXPECT_EQ(context::find_word(b, w.symbol(), context::Case::insensitive), -1);
  EXPECT_EQ(context::find_word(b, z.symbol(), context::Case::insensitive), 2);
  EXPECT_EQ(context::find_word(c, symbol::make("Y"), context::Case::insensitive), 1);
}

// Marks past the inline bits (a context of many words), copies of a
// context that keep them (each copy's marks its own), a collection in
// between, clearing, and a context made without the marks cell.
TEST(Context, AssignedMarksOfManyWordsAreCopiedKeptAndCleared) {
  setup();
  Node a = object_context({});
  for (int i = 0; i < 300; i++) {
    Cell w = word_in(a, ("m" + std::to_string(i)).c_str());
    context::add_word(a, &w);
  }
  const std::vector<int32_t> marked = {0, 31, 32, 95, 96, 97, 200, 299};
  for (int32_t i : marked) context::mark_assigned(a, i);
  Node b = context::create(0, context::OnStack::no, context::SelfRef::yes, a,
                           context::Kind::object);
  context::mark_assigned(b, 150);
  Cell keep[2] = {{static_cast<uint32_t>(TypeId::word), a, symbol::make("m1"), 1},
                  {static_cast<uint32_t>(TypeId::word), b, symbol::make("m1"), 1}};
  collector::Root ra(keep[0]), rb(keep[1]);
  collector::collect();
  for (int32_t i = 0; i < 300; i++) {
    const bool in = std::find(marked.begin(), marked.end(), i) != marked.end();
    EXPECT_EQ(context::assigned(a, i), in) << i;
    EXPECT_EQ(context::assigned(b, i), in || i == 150) << i;
  }
  EXPECT_FALSE(context::assigned(a, 300));
  EXPECT_FALSE(context::assigned(a, 100000));
  context::clear_assigned(a);
  for (int32_t i : marked) EXPECT_FALSE(context::assigned(a, i)) << i;
  EXPECT_TRUE(context::assigned(b, 299));

  // A context has no marks cell until a mark past the inline ones; its
  // series then grows and keeps the inline marks and its cells.
  Node g = object_context({});
  for (int i = 0; i < 40; i++) {
    Cell w = word_in(g, ("g" + std::to_string(i)).c_str());
    context::add_word(g, &w);
  }
  context::mark_assigned(g, 1);
  EXPECT_EQ(context::marks_cell(g), nullptr);
  set_integer(context::owner(g), 7);
  context::mark_assigned(g, 39);
  ASSERT_NE(context::marks_cell(g), nullptr);
  for (int32_t i = 0; i < 40; i++) EXPECT_EQ(context::assigned(g, i), i == 1 || i == 39) << i;
  EXPECT_EQ(context::owner(g)->integer(), 7);
  EXPECT_EQ(context::word_count(g), 40u);
}

// A context made again from one spec shares the table of the one made
// before while that one still has the spec's words (same spellings); a
// changed spec gets a table of its own.
TEST(Context, MakeFromOneSpecAgainSharesOnlyWhileTheWordsAgree) {
  setup();
  Cell spec = block_of({unbound(TypeId::word, "n"), unbound(TypeId::refinement, "opt"),
                        unbound(TypeId::word, "N")});
  auto make = [&] {
    return context::make(&spec, context::OnStack::yes, context::SelfRef::no,
                         context::Kind::function);
  };
  Node f1 = make();
  Node f2 = make();
  EXPECT_EQ(context::word_table(f1), context::word_table(f2));
  EXPECT_EQ(context::word_count(f2), 2u);
  memory::series(spec.node())->cells()[0].data2 = symbol::make("M");
  Node f3 = make();
  EXPECT_NE(context::word_table(f3), context::word_table(f2));
  EXPECT_EQ(symbol::name(context::word_cell(f3, 0)->symbol()), "M");
  EXPECT_EQ(context::word_count(f3), 3u);
}

// A shared table keeps no context alive: the context it was made from dies
// while one made from it lives on.
TEST(Context, ASharedTableKeepsItsSourceNoLongerAlive) {
  setup();
  Node source = object_context({"p", "q"});
  Node copy = context::create(0, context::OnStack::no, context::SelfRef::yes, source,
                              context::Kind::object);
  Cell keep{static_cast<uint32_t>(TypeId::word), copy, symbol::make("q"), 1};
  collector::Root root(keep);
  collector::collect();
  EXPECT_FALSE(memory::is_live_node(source));
  EXPECT_EQ(context::find_word(copy, symbol::make("q"), context::Case::sensitive), 1);
  EXPECT_EQ(context::word_cell(copy, 1)->context(), copy);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {
using namespace testing_values;

// Symbols, the global context, words' values, object contexts held by the
// argument stack and function contexts named by frames all survive a
// collection (and a compaction that moves their buffers).
TEST(Context, EverythingReachableSurvivesACollection) {
  setup();
  Cell w = word::load("gc-probe-word");
  Cell kept;
  string::rs_make_at(&kept, 4);
  string::append_cstring(&kept, "kept");
  context::set(&w, &kept);
  for (int i = 0; i < 200; i++) memory::alloc_cells(8);  // garbage between live buffers

  Node obj = object_context({"field"});
  Cell field{static_cast<uint32_t>(TypeId::word), obj, symbol::make("field"), 0};
  Cell seven;
  set_integer(&seven, 7);
  context::set(&field, &seven);
  stack::push(&field);  // the word keeps its context alive

  Cell spec = block_of({unbound(TypeId::word, "local")});
  Node fctx = context::make(&spec, context::OnStack::yes, context::SelfRef::no,
                            context::Kind::function);
  Cell f = word::load("gc-probe-fn");
  call_stack::mark_call_word(&f, fctx);

  collector::collect();

  EXPECT_EQ(symbol::name(w.symbol()), "gc-probe-word");
  EXPECT_EQ(text(context::get(&w)), "kept");
  Cell again = word::load("GC-probe-word");
  EXPECT_EQ(again.word_index(), w.word_index());
  EXPECT_EQ(context::get(stack::bottom)->integer(), 7);
  EXPECT_EQ(context::find_word(fctx, symbol::make("local"), context::Case::sensitive), 0);
  call_stack::unwind_restore();
}

}  // namespace
}  // namespace qel
