// Generic argument lists: enqueue and dequeue through the wrapper's operations against a
// std::deque of the same counted element pointers, and the nesting check of a list that
// holds the same inner list twice at every level.
#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

#include <Vek/GenericIf.h>

#include <VekTest/DoubledList.h>

namespace {

using Vek::GenericIf;
using Vek::Ptr;
using Op = GenericIf::AttributeOp;

std::vector<Ptr<GenericIf>> elements(int n) {
  std::vector<Ptr<GenericIf>> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(GenericIf::wrapValue(static_cast<unsigned>(i), false));
  return out;
}

void BM_List_EnqDeq(benchmark::State& state) {
  const auto es = elements(static_cast<int>(state.range(0)));
  const Ptr<GenericIf::List_> l = GenericIf::List_::genericIfIs();
  for (auto _ : state) {
    for (const Ptr<GenericIf>& e : es) l->attributeOp(Op{0, Op::enq}, nullptr, e);
    for (std::size_t i = 0; i < es.size(); ++i) {
      benchmark::DoNotOptimize(l->attributeOp(Op{0, Op::deq}, nullptr, nullptr));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The baseline: the same element pointers copied into and moved out of a deque.
void BM_Deque_EnqDeq(benchmark::State& state) {
  const auto es = elements(static_cast<int>(state.range(0)));
  std::deque<Ptr<GenericIf>> q;
  for (auto _ : state) {
    for (const Ptr<GenericIf>& e : es) q.push_back(e);
    for (std::size_t i = 0; i < es.size(); ++i) {
      Ptr<GenericIf> head = std::move(q.front());
      q.pop_front();
      benchmark::DoNotOptimize(head);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Builds list k+1 as [list k, list k] up to the given depth, two enqueues per level.
void BM_List_DoubledNesting(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(VekTest::doubledList(depth));
}

// The text form of [list d-1, list d-1]: written below the bound (d 21: 6 MiB), refused
// past it (d 30: 3 GiB).
void BM_List_TextForm(benchmark::State& state) {
  Ptr<GenericIf::List_> l = GenericIf::List_::genericIfIs();
  for (int d = 1; d < state.range(0); ++d) l = GenericIf::List_::genericIfIs(GenericIf::List{l, l});
  std::size_t bytes = 0;
  for (auto _ : state) {
    try {
      const Vek::String8 text = l->strRep();
      bytes += text.size();
    } catch (const Vek::RangeException&) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_List_EnqDeq)->Arg(1000)->Arg(10000)->Arg(80000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deque_EnqDeq)->Arg(1000)->Arg(10000)->Arg(80000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List_DoubledNesting)->Arg(16)->Arg(20)->Arg(30)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_List_TextForm)->Arg(21)->Arg(30)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
