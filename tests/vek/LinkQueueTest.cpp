/*
 * Table-driven and free-standing GoogleTest cases for a linked queue whose entries carry 32-bit
 * indices that run on past the largest value to 0. In a table case, a list of operations runs
 * against a fresh queue, each operation becomes a short report string, and the reports are
 * compared together with the head and next index words, the count, the modification counter and
 * the iteration order. The remaining tests cover lookup, reference counts, iterators that outlive
 * changes to the queue, and release of a long chain. Entries count themselves in a shared static
 * counter, which must be back at zero once a test's queues and pointers are gone.
 */
#include <Vek/LinkQueue.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Vek::Ptr;

struct LogItem : Vek::PtrInterface {
  using Value = std::string;
  // Shared by every test in the process: an entry leaked by one test also makes the zero checks of
  // later tests fail.
  static int live;
  LogItem(unsigned i, const std::string& v) : idx(i), value(v) { ++live; }
  ~LogItem() override { --live; }
  unsigned index() const { return idx; }

  unsigned idx;
  std::string value;
  // The owning link to the successor. It accounts for one reference on each entry that has a
  // predecessor, which the reference counts in LookupAndReferences rely on.
  Ptr<LogItem> next;
};
int LogItem::live = 0;

using Queue = Vek::LinkQueue<LogItem, unsigned, std::string>;
// The largest index; unsigned arithmetic makes top + 1 equal 0, so a queue may run top - 1, top,
// 0, 1.
constexpr unsigned top = 0xffffffffu;

// Lists indices in queue order, which is not numeric order once the queue has wrapped.
std::vector<unsigned> indices(const Queue& q) {
  std::vector<unsigned> out;
  for (const LogItem& e : q) out.push_back(e.index());
  return out;
}

// One operation of a case and what it reports, as the owner would notify it.
struct Op {
  enum Kind { enq, deq, is, del, meta } kind;
  // The entry index for is and del, the head index word for meta; enq and deq ignore it.
  unsigned a = 0;
  // The next index word, used by meta alone.
  unsigned b = 0;
};
Op enq() { return {Op::enq}; }
Op deq() { return {Op::deq}; }
Op is(unsigned i) { return {Op::is, i}; }
Op del(unsigned i) { return {Op::del, i}; }
Op meta(unsigned h, unsigned n) { return {Op::meta, h, n}; }

// enq: "+i"; is: "+i" (new) or "=i" (replaced); deq/del: "-e@i" for the removed entry e
// reported under i, "-" when nothing was removed; "full" for the index-space exception.
std::string apply(Queue& q, const Op& op) {
  try {
    switch (op.kind) {
      case Op::enq:
        return "+" + std::to_string(q.enq("v")->index());
      case Op::is: {
        // insert hands back the entry it displaced, or null when the index was new, and that
        // decides between "=" and "+".
        auto replaced = q.insert(Vek::make<LogItem>(op.a, "v" + std::to_string(op.a)));
        return (replaced ? "=" : "+") + std::to_string(op.a);
      }
      case Op::deq:
      case Op::del: {
        auto r = op.kind == Op::deq ? q.deq() : q.del(op.a);
        if (!r) return "-";
        // A removed entry must have let go of its successor, otherwise whoever keeps it would keep
        // the rest of the chain alive too.
        EXPECT_EQ(r.entry->next, nullptr);
        // The two numbers can differ: with the head word set to 3 while the head entry is 5, deq
        // gives "-5@3".
        return "-" + std::to_string(r.entry->index()) + "@" + std::to_string(r.index);
      }
      case Op::meta:
        q.metadataIs(op.a, op.b);
        return "m";
    }
  } catch (const Vek::RangeException& e) {
    EXPECT_STREQ(e.what(), "linkqueue index space full");
    // The exception ends only this operation; the case goes on with the next one. With head word 4
    // and next word 3, an append would take 3 and move the next word to 4, equal to the head word,
    // so it is refused.
    return "full";
  }
  return "?";
}

struct Case {
  const char* name;
  std::vector<Op> ops;
  std::vector<std::string> reports;
  // State after the last operation. Successful enqueues, inserts, replacements and removals each
  // add one modification; metadataIs, refused appends and removals that find nothing add none.
  unsigned headIndex, nextIndex, count, modifications;
  std::vector<unsigned> indices;
};

// Lets GoogleTest print a failing parameter by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class LinkQueueCase : public ::testing::TestWithParam<Case> {};

TEST_P(LinkQueueCase, WordsCountAndOrder) {
  const Case& c = GetParam();
  {
    Queue q;
    std::vector<std::string> reports;
    for (const Op& op : c.ops) {
      std::string r = apply(q, op);
      // meta changes state without a result, so it is dropped and the expected lists need no entry
      // for it.
      if (r != "m") reports.push_back(r);
    }
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(q.headIndex(), c.headIndex);
    EXPECT_EQ(q.nextIndex(), c.nextIndex);
    EXPECT_EQ(q.count(), c.count);
    EXPECT_EQ(q.modifications(), c.modifications);
    EXPECT_EQ(indices(q), c.indices);
    if (q.head()) {
      EXPECT_EQ(q.head()->index(), c.indices.front());
      EXPECT_EQ(q.tail()->index(), c.indices.back());
      EXPECT_EQ(q.tail()->next, nullptr);
    } else {
      EXPECT_EQ(q.tail(), nullptr);
    }
  }
  // Checked outside the inner block, after the queue's destructor has run.
  EXPECT_EQ(LogItem::live, 0);
}

const auto five = [] {  // entries 5 .. 9, head index 5, next index 10, 5 modifications
  return std::vector<Op>{meta(5, 5), enq(), enq(), enq(), enq(), enq()};
};
// Takes the vector by value, so the caller's sequence stays unchanged. Call sites must spell out
// std::initializer_list because a bare braced list cannot be an operand of +.
std::vector<Op> operator+(std::vector<Op> a, std::initializer_list<Op> b) {
  a.insert(a.end(), b);
  return a;
}
const std::vector<std::string> fiveReports{"+5", "+6", "+7", "+8", "+9"};
std::vector<std::string> operator+(std::vector<std::string> a,
                                   std::initializer_list<std::string> b) {
  a.insert(a.end(), b);
  return a;
}

// The numbers after the reports are head index, next index, count and modifications. In
// RemovingTheTailLowersTheNextIndex, three enqueues make 0, 1, 2 and a next index of 3; deleting 2
// lowers it to 2, so the last enqueue takes 2 again and the row ends with 0, 3, 3, 5. Words 4 and
// 3 refuse both enq and is(3), yet accept is(7), which is not an append at the next index and
// moves the words to 7 and 8.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkQueueCase,
    ::testing::Values(
        Case{"FreshEnqueueUsesZero", {enq()}, {"+0"}, 0, 1, 1, 1, {0}},
        Case{"DequeueOfEmptyChangesNothing", {deq()}, {"-"}, 0, 0, 0, 0, {}},
        Case{"RemovingTheTailLowersTheNextIndex",
             {enq(), enq(), enq(), del(2), enq()},
             {"+0", "+1", "+2", "-2@2", "+2"},
             0,
             3,
             3,
             5,
             {0, 1, 2}},
        Case{"RemovingTheMiddleKeepsTheNextIndex",
             {enq(), enq(), enq(), enq(), del(1)},
             {"+0", "+1", "+2", "+3", "-1@1"},
             0,
             4,
             3,
             5,
             {0, 2, 3}},
        Case{"DequeueAllLeavesBothWordsAtN",
             {enq(), enq(), enq(), enq(), deq(), deq(), deq(), deq(), deq()},
             {"+0", "+1", "+2", "+3", "-0@0", "-1@1", "-2@2", "-3@3", "-"},
             4,
             4,
             0,
             8,
             {}},
        Case{"DequeueReportsTheHeadIndexWord",
             five() + std::initializer_list<Op>{meta(3, 10), deq()},
             fiveReports + std::initializer_list<std::string>{"-5@3"},
             6,
             10,
             4,
             6,
             {6, 7, 8, 9}},
        Case{"DequeueSetsTheNextIndexToTheFirstFree",
             {enq(), enq(), enq(), meta(0, 1), deq()},
             {"+0", "+1", "+2", "-0@0"},
             1,
             3,
             2,
             4,
             {1, 2}},
        Case{"AppendClosingOnTheHeadIsRefused",
             {meta(4, 3), enq(), is(3)},
             {"full", "full"},
             4,
             3,
             0,
             0,
             {}},
        Case{"AppendAtTheTopClosingOnHeadZeroIsRefused",
             {is(0), is(top - 1), enq()},
             {"+0", "+4294967294", "full"},
             0,
             top,
             2,
             2,
             {0, top - 1}},
        Case{"InOrderInsertMakesNoIndexSpaceTest", {meta(4, 3), is(7)}, {"+7"}, 7, 8, 1, 1, {7}},
        Case{"AppendsWrapPastTheTopIndex",
             {meta(top - 1, top - 1), enq(), enq(), enq(), enq()},
             {"+4294967294", "+4294967295", "+0", "+1"},
             top - 1,
             2,
             4,
             4,
             {top - 1, top, 0, 1}},
        Case{"DequeueAcrossTheWrap",
             {meta(top, top), enq(), enq(), enq(), deq(), deq()},
             {"+4294967295", "+0", "+1", "-4294967295@4294967295", "-0@0"},
             1,
             2,
             1,
             5,
             {1}},
        Case{"InsertBetweenKeepsTheNextIndex",
             {meta(5, 5), is(5), is(9), is(7)},
             {"+5", "+9", "+7"},
             5,
             10,
             3,
             3,
             {5, 7, 9}},
        Case{"InsertAsNewHeadSetsTheHeadIndex",
             five() + std::initializer_list<Op>{is(2)},
             fiveReports + std::initializer_list<std::string>{"+2"},
             2,
             10,
             6,
             6,
             {2, 5, 6, 7, 8, 9}},
        Case{"InsertAsNewTailRaisesTheNextIndex",
             five() + std::initializer_list<Op>{is(20)},
             fiveReports + std::initializer_list<std::string>{"+20"},
             5,
             21,
             6,
             6,
             {5, 6, 7, 8, 9, 20}},
        Case{"ReplaceAtHeadMiddleAndTailKeepsTheCount",
             five() + std::initializer_list<Op>{is(5), is(7), is(9)},
             fiveReports + std::initializer_list<std::string>{"=5", "=7", "=9"},
             5,
             10,
             5,
             8,
             {5, 6, 7, 8, 9}},
        Case{"RemovalOfAnAbsentIndexFindsNothing",
             five() + std::initializer_list<Op>{del(3), del(10)},
             fiveReports + std::initializer_list<std::string>{"-", "-"},
             5,
             10,
             5,
             5,
             {5, 6, 7, 8, 9}},
        // The head index word names 7 while the head is 5: removal by index 7 takes
        // entry 7 and leaves the words alone.
        Case{"RemovalByIndexTakesThatIndexNotTheHead",
             five() + std::initializer_list<Op>{meta(7, 10), del(7)},
             fiveReports + std::initializer_list<std::string>{"-7@7"},
             7,
             10,
             4,
             6,
             {5, 6, 8, 9}},
        Case{"RemovingTheHeadUnderAnotherWordTakesTheSuccessorsIndex",
             five() + std::initializer_list<Op>{meta(7, 10), del(5)},
             fiveReports + std::initializer_list<std::string>{"-5@5"},
             6,
             10,
             4,
             6,
             {6, 7, 8, 9}},
        Case{"RemovingTheOnlyEntryUnderAnotherWord",
             {meta(5, 5), enq(), meta(3, 6), del(5)},
             {"+5", "-5@5"},
             6,
             6,
             0,
             2,
             {}},
        Case{"RemovingTheHeadUnderItsWordDequeues",
             {enq(), enq(), meta(0, 1), del(0)},
             {"+0", "+1", "-0@0"},
             1,
             2,
             1,
             3,
             {1}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class LinkQueueTest : public ::testing::Test {
 protected:
  // Runs after the test body, when its local queues and pointers have been destroyed.
  void TearDown() override { EXPECT_EQ(LogItem::live, 0); }
};

TEST_F(LinkQueueTest, FailedEnqueueKeepsTheNextIndexItSet) {
  Queue q;
  q.newMember(0, "a");
  q.newMember(top - 1, "b");
  q.metadataIs(0, 5);  // the first free index is the tail's + 1
  EXPECT_THROW(q.enq("c"), Vek::RangeException);
  // The stale word 5 was first replaced by the tail's index plus one, top. Taking top would move
  // the next index to 0, the head word, so the enqueue throws, but the corrected word stays.
  EXPECT_EQ(q.nextIndex(), top);
  EXPECT_EQ(q.count(), 2u);
  EXPECT_EQ(LogItem::live, 2);
}

TEST_F(LinkQueueTest, LookupAndReferences) {
  Queue q;
  for (int i = 0; i < 5; ++i) q.enq("v" + std::to_string(i));
  for (unsigned i = 0; i < 5; ++i) {
    ASSERT_NE(q.find(i), nullptr);
    EXPECT_EQ(q[i]->value, "v" + std::to_string(i));
  }
  EXPECT_EQ(q.find(5), nullptr);
  EXPECT_EQ(q.head()->references(), 1u);
  EXPECT_EQ(q.find(2)->references(), 1u);
  // Entries before the tail have one owner each: the queue's head pointer or the predecessor's
  // link.
  EXPECT_EQ(q.tail()->references(), 2u) << "the predecessor's link and the tail";
  Ptr<LogItem> replaced = q.insert(Vek::make<LogItem>(2u, "new"));
  EXPECT_EQ(replaced->value, "v2");
  EXPECT_EQ(replaced->next, nullptr);
  EXPECT_EQ(replaced->references(), 1u);
  EXPECT_EQ(q[2]->value, "new");
  // The replacement takes over the link to entry 3, while the displaced entry loses its own.
  EXPECT_EQ(q[2]->next.ptr(), q[3]);
  auto r = q.del(2);
  EXPECT_EQ(r.entry->references(), 1u);
}

// find skips its walk for an index outside the ascending range; whatever the order of
// enqueues, inserts and deletes around the index wrap, it finds an entry exactly when a
// walk does.
TEST_F(LinkQueueTest, FindAgreesWithAWalkAcrossTheWrap) {
  // The plain walk is the reference answer that find is measured against.
  auto walked = [](const Queue& q, unsigned i) -> const LogItem* {
    for (const LogItem& e : q) {
      if (e.index() == i) return &e;
    }
    return nullptr;
  };
  // A fixed seed repeats the same operations on every run. It is not reset between start values,
  // so each start sees a different stretch of the sequence.
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  // Appending from 0 starts far from the wrap, from top - 40 reaches it after 41 entries, and from
  // top - 3 after four.
  for (unsigned start : {0u, top - 40, top - 3}) {
    Queue q;
    q.metadataIs(start, start);
    for (int step = 0; step < 3000; ++step) {
      // Drops the low bits, which repeat with short periods in a generator modulo a power of two.
      const unsigned r = next() >> 8;
      // Ranges from start - 16 to start + 79 modulo 2^32, so even start 0 gets indices just below
      // the wrap.
      const unsigned near = start + (r % 96) - 16;
      // A full index space is an ordinary outcome of this mix; the lookups below must agree after
      // a refusal as well.
      try {
        switch (r % 5) {
          case 0:
          case 1:
            q.enq("v");
            break;
          case 2:
            q.insert(Vek::make<LogItem>(near, "v"));
            break;
          case 3:
            q.del(near);
            break;
          default:
            if (r % 7 == 0) q.deq();
            break;
        }
      } catch (const Vek::RangeException&) {
      }
      // The bound is tested with != because the range may wrap: for start 0 the probe begins at
      // 4294967276, and < would end the loop at once.
      for (unsigned probe = start - 20; probe != start + 100; ++probe) {
        const LogItem* found = q.find(probe);
        ASSERT_EQ(found != nullptr, walked(q, probe) != nullptr)
            << "start " << start << " step " << step << " index " << probe;
        if (found) {
          ASSERT_EQ(found->index(), probe);
        }
      }
      // Bounds the cost, since each step walks the queue for 120 probes.
      if (q.count() > 60) q.releaseAll();
    }
  }
}

TEST_F(LinkQueueTest, DeleteAllWalkRemovesInOrderWithLaterAdditions) {
  Queue q;
  q.metadataIs(5, 5);
  for (int i = 0; i < 5; ++i) q.enq("v");  // 5 .. 9
  std::vector<unsigned> removed;
  // Stepping works although the current entry has just left the queue: the iterator still holds it
  // and finds its place again from there.
  for (auto it = q.iterator(); it; ++it) {
    auto r = q.del(it);
    removed.push_back(r.index);
    EXPECT_EQ(it->index(), r.index) << "the iterator stays on the removed entry";
    if (r.index == 6) {
      // 12 lies beyond the tail 9 and is still visited; 3 goes in before the remaining entries,
      // behind the iterator, so it survives the walk.
      q.newMember(12, "later, higher");
      q.newMember(3, "later, lower");
    }
  }
  EXPECT_EQ(removed, (std::vector<unsigned>{5, 6, 7, 8, 9, 12}));
  EXPECT_EQ(indices(q), (std::vector<unsigned>{3}));
}

TEST_F(LinkQueueTest, DeleteAllWalkCrossesTheWrap) {
  Queue q;
  q.metadataIs(top - 2, top - 2);
  for (int i = 0; i < 6; ++i) q.enq("v");
  ASSERT_EQ(indices(q), (std::vector<unsigned>{top - 2, top - 1, top, 0, 1, 2}));
  std::vector<unsigned> removed;
  // After top is removed the step must go on to 0, although 0 is numerically smaller.
  for (auto it = q.iterator(); it; ++it) removed.push_back(q.del(it).index);
  EXPECT_EQ(removed, (std::vector<unsigned>{top - 2, top - 1, top, 0, 1, 2}));
  EXPECT_EQ(q.count(), 0u);
}

TEST_F(LinkQueueTest, IteratorRefindsItsPlaceAfterChanges) {
  // Each case removes or adds entries while an iterator stands on `at`, then steps.
  struct Refind {
    // The queue starts with n consecutive indices from head, wrapping if needed: top - 1 with n =
    // 5 gives top - 1, top, 0, 1, 2.
    unsigned head;
    unsigned n;
    unsigned at;
    std::vector<unsigned> remove;
    std::vector<unsigned> add;
    std::vector<unsigned> rest;  // what the iterator visits after the step
  };
  // In the row that leaves an unwrapped queue, only 1 and 2 remain while the iterator stands on
  // top - 1, numerically above both; the step must still reach 1 instead of ending.
  const std::vector<Refind> cases{
      {0, 6, 2, {2}, {}, {3, 4, 5}},                         // its own entry
      {0, 6, 2, {3}, {}, {4, 5}},                            // the successor
      {0, 6, 2, {0, 1, 2}, {}, {3, 4, 5}},                   // all before it and itself
      {0, 6, 5, {5}, {}, {}},                                // the tail: end
      {0, 6, 2, {}, {1}, {3, 4, 5}},                         // a replacement before it
      {10, 4, 11, {}, {3}, {12, 13}},                        // an insertion before
      {10, 4, 11, {11, 12}, {20}, {13, 20}},                 // after, and a new tail
      {top - 1, 5, top, {top}, {}, {0, 1, 2}},               // across the wrap
      {top - 1, 5, 1, {1}, {}, {2}},                         // after the wrap
      {top - 1, 5, top - 1, {top - 1, top, 0}, {}, {1, 2}},  // leaving an unwrapped queue
      {top - 1, 5, 2, {2}, {}, {}},                          // the tail after the wrap
  };
  for (const Refind& c : cases) {
    SCOPED_TRACE("head " + std::to_string(c.head) + " at " + std::to_string(c.at));
    Queue q;
    q.metadataIs(c.head, c.head);
    for (unsigned i = 0; i < c.n; ++i) q.enq("v");
    auto it = q.iteratorConst();
    while (it && it->index() != c.at) ++it;
    ASSERT_TRUE(it);
    // Each listed index must really be present, so a mistyped row fails here and not in the final
    // comparison.
    for (unsigned i : c.remove) ASSERT_TRUE(q.del(i));
    for (unsigned i : c.add) q.newMember(i, "v");
    std::vector<unsigned> rest;
    // The first increment is the step under test; the entry the iterator stood on is not recorded.
    for (++it; it; ++it) rest.push_back(it->index());
    EXPECT_EQ(rest, c.rest);
  }
}

TEST_F(LinkQueueTest, ReleaseAllIsIterativeAndSilent) {
  Ptr<LogItem> kept;
  {
    Queue q;
    // Long enough that releasing the chain by nested destructor calls, one per link, could exhaust
    // the stack.
    for (int i = 0; i < 300000; ++i) q.enq("v");
    // Holds an entry from the middle across the release. If its link were not cleared, it would
    // keep the 298999 entries after it alive and live would not drop to 1.
    kept = q[1000];
    const auto mods = q.modifications();
    q.releaseAll();
    EXPECT_EQ(q.count(), 0u);
    EXPECT_EQ(q.head(), nullptr);
    EXPECT_EQ(q.tail(), nullptr);
    EXPECT_EQ(q.headIndex(), 300000u);
    EXPECT_EQ(q.nextIndex(), 300000u);
    // The whole release counts as one modification, however many entries it drops.
    EXPECT_EQ(q.modifications(), mods + 1);
    EXPECT_EQ(LogItem::live, 1);
    EXPECT_EQ(kept->next, nullptr);
    // Refills the queue so that the destructor faces a chain of the same length.
    for (int i = 0; i < 300000; ++i) q.enq("v");
  }  // the destructor releases the same way
  EXPECT_EQ(LogItem::live, 1);
  EXPECT_EQ(kept->references(), 1u);
}

}  // namespace
