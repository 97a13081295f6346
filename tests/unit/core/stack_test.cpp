// The argument stack and call frames: slot rules, pops, function contexts,
// overflow and the call-word lookup; fire without the evaluator's raiser.
#include "core/cycle_guard.h"
#include "evaluator/call_stack.h"
#include "evaluator/raise.h"
#include "tests/unit/values_support.h"
#include "values/context.h"
#include "datatypes/word.h"

namespace qel {
namespace {
using namespace testing_values;

// Each test starts from a fresh setup(); word() loads a word cell by its name.
struct Stack : ::testing::Test {
  void SetUp() override { setup(); }
  Cell word(const char* name) { return word::load(name); }
};

TEST_F(Stack, SlotsKeepResetAndPopNeverBelowBottom) {
  Cell one, two;
  set_integer(&one, 1);
  set_integer(&two, 2);
  stack::push(&one);
  stack::push(&two);
  EXPECT_EQ(stack::size(), 2u);
  EXPECT_EQ(stack::get_top()->integer(), 2);
  // keep leaves one slot of the two, so size drops from 2 to 1.
  stack::keep();
  EXPECT_EQ(stack::size(), 1u);
  stack::set_last_only(&two);
  EXPECT_EQ(stack::arguments->integer(), 2);
  // Popping ten from a single slot stops at the bottom and never goes below it.
  stack::pop(10);
  EXPECT_EQ(stack::top, stack::bottom);
  EXPECT_EQ(stack::get_top(), stack::bottom);  // empty: the bottom cell
}

TEST_F(Stack, UnwindLeavesTheCalleeResultAsTheCallersNewestValue) {
  Cell caller_value, result;
  set_integer(&caller_value, 7);
  set_integer(&result, 42);
  Cell w = word("callee");
  stack::push(&caller_value);
  Cell* caller_base = stack::arguments;
  // A native frame opens at the current top, so its arguments begin just above the caller's 7.
  stack::mark_native(&w);
  EXPECT_EQ(stack::arguments, stack::top);
  stack::push(&result);
  stack::push(&caller_value);  // scratch above the result
  // Traced: 7, then the result 42, then a scratch 7; unwind drops the frame and the scratch,
  // leaving 7 and 42, size 2, with 42 newest.
  stack::unwind();
  EXPECT_EQ(stack::arguments, caller_base);
  EXPECT_EQ(stack::size(), 2u);
  EXPECT_EQ(stack::get_top()->integer(), 42);

  // unwind_last also copies the result into the caller's slot 0.
  stack::mark_native(&w);
  stack::push(&result);
  stack::unwind_last();
  EXPECT_EQ(stack::arguments->integer(), 42);
}

TEST_F(Stack, UnwindCtxOfTheBottomFrameReturnsToTheBottom) {
  Cell w = word("f"), v;
  set_integer(&v, 1);
  stack::push(&v);
  call_stack::mark_call_word(&w, 0);
  stack::push(&v);
  // Even the value pushed before the frame is gone: top and arguments both end at the bottom.
  call_stack::unwind_ctx();
  EXPECT_EQ(stack::arguments, stack::bottom);
  EXPECT_EQ(stack::top, stack::bottom);
}

TEST_F(Stack, FunctionContextValuesAreRestoredForRecursiveCalls) {
  Cell spec_block;
  // The spec block holds the one word a, which becomes the function context's only local.
  Node spec = memory::alloc_cells(2);
  Cell a = word("a");
  *append_slot(spec) = a;
  set_series(&spec_block, TypeId::block, spec);
  Node fctx = context::make(&spec_block, context::OnStack::yes, context::SelfRef::no,
                            context::Kind::function);
  Cell fw = word("f");
  Cell arg1, arg2;
  set_integer(&arg1, 1);
  set_integer(&arg2, 2);

  EXPECT_EQ(context::values(fctx), nullptr);  // not running
  // Marking the call word and then the function binds the context to the stack, so the argument
  // pushed next is what a reads.
  call_stack::mark_call_word(&fw, fctx);
  call_stack::mark_func(&fw, fctx);
  stack::push(&arg1);
  Cell local = *context::word_cell(fctx, 0);
  EXPECT_EQ(context::get(&local)->integer(), 1);

  // A recursive call sees its own value, and the outer one comes back.
  call_stack::mark_call_word(&fw, fctx);
  call_stack::mark_func(&fw, fctx);
  stack::push(&arg2);
  EXPECT_EQ(context::get(&local)->integer(), 2);
  // Each call is undone by unwind_func then unwind_restore; after the inner pair, a reads the
  // outer 1 again.
  call_stack::unwind_func();
  call_stack::unwind_restore();
  EXPECT_EQ(context::get(&local)->integer(), 1);
  call_stack::unwind_func();
  call_stack::unwind_restore();

  // After the call: reading is not-in-context, writing not-defined.
  EXPECT_EQ(context::values(fctx), nullptr);
  EXPECT_EQ(raised([&] { context::get(&local); }), code(ErrorCode::script_not_in_context));
  EXPECT_EQ(raised([&] { context::set(&local, &arg1); }), code(ErrorCode::script_not_defined));
}

TEST_F(Stack, OverflowRaisesStackOverflowAndLeavesTheStackUsable) {
  // The open guard entry shows that raising the overflow clears the cycle guard: its depth is 0
  // afterwards.
  cycle_guard::push(12345);
  Cell v;
  set_integer(&v, 1);
  int got = raised([&] {
    for (;;) stack::push(&v);
  });
  EXPECT_EQ(got, code(ErrorCode::internal_stack_overflow));
  EXPECT_EQ(cycle_guard::depth(), 0u);
  EXPECT_LT(stack::top, stack::limit);
  EXPECT_NO_THROW(stack::push(&v));

  // The value stack is emptied so that the next loop overflows the frame stack alone.
  stack::top = stack::arguments = stack::bottom;
  Cell w = word("deep");
  got = raised([&] {
    for (;;) stack::mark_native(&w);
  });
  EXPECT_EQ(got, code(ErrorCode::internal_stack_overflow));
  // After a frame overflow the test resets both the frames and the value stack by hand before
  // marking again.
  stack::frame_top = stack::frame_bottom;
  stack::arguments = stack::top = stack::bottom;
  EXPECT_NO_THROW(stack::mark_native(&w));
}

TEST_F(Stack, GetCallSkipsAnonymousFramesAndCollectCallsListsNamedOnes) {
  Cell none_found = stack::get_call();
  EXPECT_EQ(word::spelling(&none_found), "<not-found>");
  Cell outer = word("outer"), body = word("<body>"), anon = word("<anon>");
  stack::mark_native(&outer);  // the bottom frame: never listed by collect-calls
  stack::mark_interp_func(&outer);
  stack::mark_eval(&body);
  stack::mark_native(&anon);
  Cell call = stack::get_call();
  EXPECT_EQ(word::spelling(&call), "outer");
  // The same empty argument gives opposite answers depending on the second flag.
  EXPECT_TRUE(stack::eval_q(nullptr, false));
  EXPECT_FALSE(stack::eval_q(nullptr, true));

  // The result holds the word outer followed by an integer, two cells in all.
  Node blk = memory::alloc_cells(4);
  call_stack::collect_calls(blk);
  ASSERT_EQ(memory::series(blk)->length(), 2u);
  EXPECT_EQ(word::spelling(memory::series(blk)->cells()), "outer");
  EXPECT_TRUE(memory::series(blk)->cells()[1].is(TypeId::integer));
}

TEST_F(Stack, ClaimFuncFlagOnlyOnce) {
  Cell w = word("f");
  stack::mark_native(&w);
  stack::mark_native(&w);
  // The first claim yields a frame; further claims get null until that frame's flag is released.
  stack::Frame* f = stack::claim_func_flag();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(stack::claim_func_flag(), nullptr);
  stack::release_func_flag(f);
  EXPECT_NE(stack::claim_func_flag(), nullptr);
}

// Below the value model fire has no raiser: the exit carries the bare code.
TEST_F(Stack, FireWithoutARaiserThrowsTheBareCode) {
  // Puts raise::raise back when the test's scope ends, so later tests raise through it again even
  // if this one stops early.
  struct Restore {
    ~Restore() { errors::install_raiser(raise::raise); }
  } restore;
  errors::install_raiser(nullptr);
  EXPECT_EQ(raised([] { fire(ErrorCode::internal_stack_overflow); }),
            code(ErrorCode::internal_stack_overflow));
  // With no raiser the thrown value is the bare integer code, which raised() returns through its
  // integer branch.
  EXPECT_TRUE(unwind::thrown_value.is(TypeId::integer));
}

}  // namespace
}  // namespace qel
