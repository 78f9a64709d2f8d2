// A generic argument list that holds one inner list twice at every level.
#pragma once

#include <cstddef>

#include <Vek/GenericIf.h>

namespace VekTest {

// A list of depth d built through the wrapper's enqueue: [list d-1, list d-1], from [].
inline Vek::Ptr<Vek::GenericIf::List_> doubledList(std::size_t depth) {
  using List_ = Vek::GenericIf::List_;
  using Op = Vek::GenericIf::AttributeOp;
  Vek::Ptr<List_> l = List_::genericIfIs();
  for (std::size_t d = 1; d < depth; ++d) {
    Vek::Ptr<List_> outer = List_::genericIfIs();
    outer->attributeOp(Op{0, Op::enq}, nullptr, l);
    outer->attributeOp(Op{0, Op::enq}, nullptr, l);
    l = outer;
  }
  return l;
}

}  // namespace VekTest
