// Start-up of the value model, and the one list that fixes the order in
// which the datatypes register (parents before children).
#include "datatypes/init.h"

#include "datatypes/binary.h"
#include "datatypes/bitset.h"
#include "datatypes/char.h"
#include "datatypes/date.h"
#include "datatypes/email.h"
#include "datatypes/file.h"
#include "datatypes/float.h"
#include "datatypes/handle.h"
#include "datatypes/hash.h"
#include "datatypes/image.h"
#include "datatypes/issue.h"
#include "datatypes/map.h"
#include "datatypes/money.h"
#include "datatypes/pair.h"
#include "datatypes/path.h"
#include "datatypes/point.h"
#include "datatypes/port.h"
#include "datatypes/ref.h"
#include "datatypes/tag.h"
#include "datatypes/triple.h"
#include "datatypes/tuple.h"
#include "datatypes/typeset.h"
#include "datatypes/url.h"
#include "datatypes/vector.h"
#include "core/cycle_guard.h"
#include "memory/series.h"
#include "values/actions.h"
#include "datatypes/block.h"
#include "values/context.h"
#include "values/datatype.h"
#include "datatypes/error.h"
#include "datatypes/function.h"
#include "datatypes/native.h"
#include "datatypes/integer.h"
#include "datatypes/logic.h"
#include "datatypes/object.h"
#include "memory/root.h"
#include "datatypes/series.h"
#include "datatypes/string.h"
#include "values/symbol.h"
#include "datatypes/time.h"
#include "datatypes/word.h"

namespace qel::values {

namespace {

// Set by init before any other step so that a second call returns at once; initialised reports
// this flag.
bool done = false;

using RegisterFn = void (*)();

// Every datatype in registration order. A module adds its register
// function at its place here; types whose module does not exist yet are
// null and skipped. url! registers before file!, its child.
constexpr struct {
  // The type an entry stands for; the loop in init reads only fn, so this field keeps each
  // register function next to its type in the list.
  TypeId type;
  // A null entry is skipped by init, so a type's place in the order can be held before its
  // register function exists.
  RegisterFn fn;
} kRegistrationOrder[] = {
    {TypeId::datatype, datatype::register_self},
    {TypeId::unset, unset::register_},
    {TypeId::none, none::register_},
    {TypeId::logic, logic::register_},
    {TypeId::series, series::register_},
    {TypeId::block, block::register_},
    {TypeId::string, string::register_},
    {TypeId::binary, binary::register_},
    {TypeId::integer, integer::register_},
    {TypeId::symbol, symbol::register_},
    {TypeId::context, context::register_},
    {TypeId::word, word::register_},
    {TypeId::lit_word, lit_word::register_},
    {TypeId::set_word, set_word::register_},
    {TypeId::get_word, get_word::register_},
    {TypeId::refinement, refinement::register_},
    {TypeId::char_, char_::register_},
    {TypeId::native, native::register_},
    {TypeId::action, action::register_},
    {TypeId::op, op::register_},
    {TypeId::path, path::register_},
    {TypeId::lit_path, lit_path::register_},
    {TypeId::set_path, set_path::register_},
    {TypeId::get_path, get_path::register_},
    {TypeId::function, function::register_},
    {TypeId::routine, routine::register_},
    {TypeId::paren, paren::register_},
    {TypeId::issue, issue::register_},
    {TypeId::url, url::register_},
    {TypeId::file, file::register_},
    {TypeId::object, object::register_},
    {TypeId::bitset, bitset::register_},
    {TypeId::triple, triple::register_},
    {TypeId::float_, float_::register_},
    {TypeId::typeset, typeset::register_},
    {TypeId::error, error::register_},
    {TypeId::vector, vector::register_},
    {TypeId::map, map::register_},
    {TypeId::hash, hash::register_},
    {TypeId::pair, pair::register_},
    {TypeId::percent, percent::register_},
    {TypeId::tuple, tuple::register_},
    {TypeId::time, time::register_},
    {TypeId::tag, tag::register_},
    {TypeId::email, email::register_},
    {TypeId::handle, handle::register_},
    {TypeId::date, date::register_},
    {TypeId::port, port::register_},
    {TypeId::money, money::register_},
    {TypeId::ref, ref::register_},
    {TypeId::point2d, point2d::register_},
    {TypeId::point3d, point3d::register_},
    {TypeId::image, image::register_},
};

}  // namespace

// Sets the flag before doing any work, so a call that comes back into init while a step is running
// returns at once instead of starting over. The registry is reset before the loop so that the
// register functions fill an empty table. The action entries, root block, symbol table and global
// context come up only after every datatype has registered, and the type words are made after all
// of them.
void init() {
  if (done) return;
  done = true;
  // Runs before the registry is reset, ahead of every datatype's register function.
  memory::init();
  datatype::reset();
  // Walks the table from top to bottom, so each type registers after every entry above it; for
  // example url! registers before its child file!.
  for (const auto& entry : kRegistrationOrder)
    if (entry.fn) entry.fn();
  actions::init();
  root::init();
  symbol::init();
  context::init();
  // Runs after symbol::init and context::init. It is the last value-model step before the cycle
  // guard is reset.
  datatype::make_type_words();
  // The cycle guard is reset last, after the type words are made.
  cycle_guard::reset();
}

// Reads the flag that init sets as its first step, so this is already true while init is still
// running.
bool initialised() { return done; }

}  // namespace qel::values
