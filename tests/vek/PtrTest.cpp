/*
 * Exercises reference-counted pointers, exceptions with numeric ids, nested guards for expected
 * exceptions, and the block pool behind objects and strings. The pointer tests read the count
 * through references() and detect deletion through a static counter raised by the probe's
 * destructor. Thread-safe counting is a process-wide switch, so tests that share objects between
 * threads turn it on before any sharing and off once those threads are joined. The allocation
 * tests then free blocks on other threads than their makers', look for overlap and misalignment,
 * and measure how much a thread keeps for reuse.
 */
#include <Vek/Ptr.h>
#include <Vek/String.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Counts destructions and lets a test run code while the object is destroyed.
struct Probe : Vek::VFPtrInterface {
  static int destroyed;
  std::function<void(Probe*)> onDestroy;
  ~Probe() override {
    // Counted before the callback runs, so code in onDestroy already sees this destruction. The
    // function object is still alive here because members are destroyed after the destructor body.
    ++destroyed;
    if (onDestroy) onDestroy(this);
  }
};
int Probe::destroyed = 0;

class PtrTest : public ::testing::Test {
 protected:
  void SetUp() override { Probe::destroyed = 0; }
  // Runs even when an assertion has failed, so a test that turned the switch on can't change how
  // counting works in the tests after it.
  void TearDown() override { Vek::VFPtrInterface::enableThreadSafePointers = false; }
};

TEST_F(PtrTest, NewObjectHasOneReferenceTakenOverByItsCreator) {
  Vek::Ptr<Probe> p = Vek::make<Probe>();
  EXPECT_EQ(p->references(), 1u);
  {
    Vek::Ptr<Probe> q = p;
    EXPECT_EQ(p->references(), 2u);
    // A move hands over q's reference instead of taking another, so the count stays 2 and q ends
    // up empty.
    Vek::Ptr<Probe> r = std::move(q);
    EXPECT_EQ(p->references(), 2u);
    EXPECT_FALSE(q);
  }
  EXPECT_EQ(p->references(), 1u);
  p = nullptr;
  EXPECT_EQ(Probe::destroyed, 1);
}

TEST_F(PtrTest, AssignmentTakesTheNewReferenceBeforeReleasingTheOld) {
  Vek::Ptr<Probe> p = Vek::make<Probe>();
  Probe* raw = p.ptr();
  // Here p holds the sole reference. Releasing first would take the count from 1 to 0 and delete
  // the object before it was taken again.
  p = raw;  // self-assignment through a raw pointer must not free the object
  EXPECT_EQ(p->references(), 1u);
  EXPECT_EQ(Probe::destroyed, 0);
  Vek::Ptr<Probe> q = Vek::make<Probe>();
  // The first object loses its last reference and is destroyed; the second is now held by both p
  // and q.
  p = q;
  EXPECT_EQ(Probe::destroyed, 1);
  EXPECT_EQ(q->references(), 2u);
}

TEST_F(PtrTest, FlagsShareTheWordWithoutDisturbingTheCount) {
  Vek::Ptr<Probe> p = Vek::make<Probe>();
  p->isNondestructingIs(true);
  p->hasNotificationActiveIs(true);
  Vek::Ptr<Probe> q = p;
  EXPECT_EQ(p->references(), 2u);
  EXPECT_TRUE(p->isNondestructing());
  EXPECT_TRUE(p->hasNotificationActive());
  EXPECT_FALSE(p->vekMarkedForDeletion());
  // Comparing the whole word, not just the accessors, also shows that no other bit was set along
  // the way.
  EXPECT_EQ(p->vekWord(),
            2u | Vek::PtrInterface::nondestructingBit | Vek::PtrInterface::notificationActiveBit);
  p->vekMarkedForDeletionIs(true);
  EXPECT_LT(static_cast<std::int32_t>(p->vekWord()), 0);  // the top bit
  p->vekMarkedForDeletionIs(false);
  p->isNondestructingIs(false);
  EXPECT_EQ(p->vekWord(), 2u | Vek::PtrInterface::notificationActiveBit);
}

TEST_F(PtrTest, ReferencesTakenAndDroppedDuringDestructionDoNotDeleteAgain) {
  Vek::Ptr<Probe> p = Vek::make<Probe>();
  bool markedInside = false;
  p->onDestroy = [&](Probe* self) {
    markedInside = self->vekMarkedForDeletion();
    // The count goes from 0 to 1 and back to 0 inside the destructor. Without protection, that
    // second drop to zero would start another deletion of the same object.
    Vek::Ptr<Probe> again(self);  // takes and drops a reference while the count was 0
  };
  // The release must happen here, not at scope end: p is declared before markedInside and would be
  // destroyed after it, leaving the callback to write to a dead variable.
  p = nullptr;
  EXPECT_EQ(Probe::destroyed, 1);
  EXPECT_TRUE(markedInside);
}

TEST_F(PtrTest, ZombieMarkedObjectIsStillDeletedAtZero) {
  Vek::Ptr<Probe> p = Vek::make<Probe>();
  // Sets by hand the mark that is also seen during destruction, to show that it doesn't by itself
  // keep the last release from deleting.
  p->vekMarkedForDeletionIs(true);
  p = nullptr;
  EXPECT_EQ(Probe::destroyed, 1);
}

TEST_F(PtrTest, ValidPtrRefusesNull) {
  try {
    Vek::ValidPtr<Probe> v(static_cast<Probe*>(nullptr));
    FAIL() << "no exception";
  } catch (const Vek::RangeException& e) {
    EXPECT_STREQ(e.what(), "null ValidPtr");
    EXPECT_TRUE(e.hasId(Vek::ExceptionId::range));
  }
  Vek::Ptr<Probe> p = Vek::make<Probe>();
  Vek::ValidPtr<Probe> v(p);
  EXPECT_EQ(v, p);
  // The ValidPtr holds a reference of its own beside p's.
  EXPECT_EQ(p->references(), 2u);
}

TEST_F(PtrTest, SmartPointerOperations) {
  Vek::Ptr<Probe> a = Vek::make<Probe>();
  Vek::Ptr<Probe> b = Vek::make<Probe>();
  Vek::Ptr<Vek::PtrInterface> base = a;
  EXPECT_TRUE(a == base);
  EXPECT_FALSE(a == b);
  // Two distinct objects must be ordered one way or the other; which way depends on their
  // addresses, so either is accepted.
  EXPECT_TRUE(a < b || b < a);
  EXPECT_TRUE(Vek::Ptr<Probe>() == nullptr);
  EXPECT_EQ(&*a, a.ptr());
  Vek::Ptr<Probe> down = Vek::ptr_cast<Probe>(base);
  EXPECT_EQ(down, a);
}

TEST_F(PtrTest, ThreadSafeCountsStayExactUnderContention) {
  Vek::VFPtrInterface::enableThreadSafePointers = true;
  Vek::Ptr<Probe> p = Vek::make<Probe>();
  // Set before the threads start, to show that this bit survives concurrent changes to the count
  // and to the other flag in the same word.
  p->hasNotificationActiveIs(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        Vek::Ptr<Probe> q = p;
        // Sets the flag at i = 0, clears it at 64, sets it at 128, and so on. The last change in
        // each thread is at 19968, a multiple of 128, so the flag ends up set, and the object is
        // still expected to be deleted at the end.
        if (i % 64 == 0) q->isNondestructingIs(i % 128 == 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The 160000 references taken by the threads were all dropped again; one lost update would leave
  // another number here.
  EXPECT_EQ(p->references(), 1u);
  EXPECT_TRUE(p->hasNotificationActive());
  p = nullptr;
  EXPECT_EQ(Probe::destroyed, 1);
}

TEST(ExceptionTest, IdsAndMessages) {
  struct Case {
    // Held by value as the general type, so the id and message have to survive the conversion from
    // the specific exception.
    Vek::Exception e;
    int id;
  };
  const Case cases[] = {
      {Vek::RangeException("r"), 12},
      {Vek::InternalException("i"), 11},
      {Vek::AttrLogEntityException("a"), 42},
      {Vek::NameInUseException("n"), Vek::ExceptionId::nameInUse},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.e.hasId(c.id)) << c.e.what();
    EXPECT_FALSE(c.e.hasId(0));
  }
  try {
    throw Vek::InternalException("boom");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(ExceptionTest, ExpectGuardsNest) {
  // With no guard in force, current() gives -1.
  EXPECT_EQ(Vek::Expect::current(), -1);
  {
    Vek::Expect outer(16);
    {
      Vek::Expect inner(0);
      EXPECT_EQ(Vek::Expect::current(), 0);
      // current() gives the innermost guard's id, while isExpected() also looks at the enclosing
      // ones.
      EXPECT_TRUE(Vek::Expect::isExpected(16));
    }
    EXPECT_EQ(Vek::Expect::current(), 16);
    EXPECT_FALSE(Vek::Expect::isExpected(0));
  }
  EXPECT_EQ(Vek::Expect::current(), -1);
}

// A suspended guard is out of force, also for the guards that nest in the suspension,
// and back in force after it.
TEST(ExceptionTest, SuspendedGuardIsPassedOver) {
  Vek::Expect outer(16);
  Vek::Expect inner(0);
  {
    Vek::Expect::Suspension outside(inner);
    EXPECT_EQ(Vek::Expect::current(), 16);
    EXPECT_FALSE(Vek::Expect::isExpected(0));
    {
      // A guard opened during the suspension links past the suspended one: 5 and 16 are expected,
      // 0 is not.
      Vek::Expect nested(5);
      EXPECT_EQ(Vek::Expect::current(), 5);
      EXPECT_FALSE(Vek::Expect::isExpected(0));
      EXPECT_TRUE(Vek::Expect::isExpected(16));
    }
    EXPECT_EQ(Vek::Expect::current(), 16);
  }
  EXPECT_EQ(Vek::Expect::current(), 0);
  EXPECT_TRUE(Vek::Expect::isExpected(0));
}

}  // namespace

namespace {

template <std::size_t N>
struct Sized : Vek::VFPtrInterface {
  char bytes[N] = {};
};

// Blocks of every size class cross threads and outlive the thread that made them.
TEST(AllocationTest, BlocksMayBeFreedOnAnyThreadAndOutliveTheirThread) {
  std::vector<Vek::Ptr<Vek::PtrInterface>> made;
  std::thread maker([&] {
    for (int i = 0; i < 3000; ++i) {
      made.push_back(Vek::make<Sized<8>>());
      made.push_back(Vek::make<Sized<100>>());
      made.push_back(Vek::make<Sized<240>>());
      made.push_back(Vek::make<Sized<1000>>());  // beyond the size classes
    }
  });
  maker.join();  // the maker's cache is gone; its blocks live on
  // Starts after the maker is joined, so the vector and the counts are never used by two threads
  // at once and the thread-safe switch can stay off.
  std::thread freer([&] { made.clear(); });
  freer.join();
  // Each round releases its 5000 objects at its end, so later rounds can be served from recycled
  // blocks, whose counts must again start at 1.
  for (int round = 0; round < 3; ++round) {
    std::vector<Vek::Ptr<Sized<40>>> v;
    for (int i = 0; i < 5000; ++i) v.push_back(Vek::make<Sized<40>>());
    for (auto& p : v) {
      p->bytes[0] = 1;
      EXPECT_EQ(p->references(), 1u);
    }
  }
}

// Blocks of the size classes never overlap, and a size that is a multiple of 16 gets a
// block aligned to 16.
TEST(AllocationTest, BlocksOfEverySizeClassAreDistinctAndAligned) {
  std::vector<Vek::Ptr<Vek::PtrInterface>> held;
  std::vector<std::pair<char*, std::size_t>> blocks;
  std::vector<const char*> payloads;
  // The tag carries the type as an argument, so one lambda can create objects of each size.
  auto make = [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (int i = 0; i < 2000; ++i) {
      auto p = Vek::make<T>();
      // Fills the payload with the block's running number modulo 128, so block 130 holds 2. The
      // number is read before the block is recorded, which makes it equal to the index in
      // payloads.
      std::memset(p->bytes, static_cast<int>(blocks.size() & 0x7f), sizeof p->bytes);
      blocks.emplace_back(reinterpret_cast<char*>(p.ptr()), sizeof(T));
      payloads.push_back(p->bytes);
      // Keeps each object alive until the checks are done; a released block could be handed out
      // again and look like an overlap.
      held.push_back(p);
    }
  };
  make(std::type_identity<Sized<1>>());    // 16 bytes
  make(std::type_identity<Sized<9>>());    // 24
  make(std::type_identity<Sized<24>>());   // 32
  make(std::type_identity<Sized<28>>());   // 40
  make(std::type_identity<Sized<232>>());  // 248
  make(std::type_identity<Sized<240>>());  // 256
  std::vector<std::pair<char*, std::size_t>> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Once sorted by address, comparing neighbours is enough to rule out overlap between any two
    // blocks. Blocks may touch, hence less or equal.
    ASSERT_LE(sorted[i - 1].first + sorted[i - 1].second, sorted[i].first);
  }
  for (const auto& [b, size] : blocks) {
    const auto a = reinterpret_cast<std::uintptr_t>(b);
    EXPECT_EQ(a % (size % 16 == 0 ? 16 : 8), 0u) << size;
  }
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // Read back after all blocks were filled, so a write that strayed into an earlier payload
    // would show as a wrong number.
    ASSERT_EQ(payloads[i][0], static_cast<char>(i & 0x7f));
  }
}

// Counts shared by threads while thread-safe pointers are on: each object goes once, on
// whichever thread drops its last reference, into that thread's lists.
struct Shared : Vek::VFPtrInterface {
  static std::atomic<int> destroyed;
  // Relaxed order is enough for the tally, since the total is read after the joins.
  ~Shared() override { destroyed.fetch_add(1, std::memory_order_relaxed); }
};
std::atomic<int> Shared::destroyed{0};

TEST(AllocationTest, ThreadSafeObjectsMayGoOnAnyThread) {
  Vek::VFPtrInterface::enableThreadSafePointers = true;
  std::vector<Vek::Ptr<Shared>> shared;
  for (int i = 0; i < 4000; ++i) shared.push_back(Vek::make<Shared>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Copied on the main thread, so each object in the slice has a second reference before the
    // worker starts. Worker 1 gets objects 1000 to 1999.
    std::vector<Vek::Ptr<Shared>> mine(shared.begin() + t * 1000, shared.begin() + (t + 1) * 1000);
    threads.emplace_back([mine = std::move(mine)]() mutable {
      for (int i = 0; i < 1000; ++i) mine.push_back(Vek::make<Shared>());
      mine.clear();
    });
  }
  // Races on purpose with the workers' clear(): either side may drop the last reference to an
  // object.
  shared.clear();
  for (auto& t : threads) t.join();
  Vek::VFPtrInterface::enableThreadSafePointers = false;
  // 4000 shared objects plus 1000 made by each of the 4 workers.
  EXPECT_EQ(Shared::destroyed.load(), 8000);
}

// String blocks shared by threads the same way: each goes once, on the thread that drops
// its last copy, and the strings made from the lists afterwards hold their own bytes.
TEST(AllocationTest, ThreadSafeStringsMayGoOnAnyThread) {
  Vek::VFPtrInterface::enableThreadSafePointers = true;
  std::vector<Vek::String8> shared;
  for (int i = 0; i < 4000; ++i) shared.emplace_back("stage" + std::to_string(i));
  std::vector<std::thread> threads;
  // The workers tally mismatches here, and the main thread checks the total after joining them.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    std::vector<Vek::String8> mine(shared.begin() + t * 1000, shared.begin() + (t + 1) * 1000);
    threads.emplace_back([mine = std::move(mine), &wrong, t]() mutable {
      for (int round = 0; round < 3; ++round) {
        std::vector<Vek::String8> made;
        // The ranges don't meet: worker 2 makes t2000 to t2999, so text from another worker's
        // string would count as wrong.
        for (int i = 0; i < 1000; ++i) made.emplace_back("t" + std::to_string(t * 1000 + i));
        for (int i = 0; i < 1000; ++i) {
          if (made[i] != "t" + std::to_string(t * 1000 + i)) wrong.fetch_add(1);
        }
        // Gives up the shared strings in the first round, so the later rounds can build theirs
        // from blocks released here. Clearing again then does nothing.
        mine.clear();
      }
    });
  }
  shared.clear();
  for (auto& t : threads) t.join();
  Vek::VFPtrInterface::enableThreadSafePointers = false;
  EXPECT_EQ(wrong.load(), 0);
}

// A thread keeps at most its bounds of freed blocks and spare entry blocks, however much
// it frees; a burst beyond a list's own bound comes back from what it kept.
TEST(AllocationTest, AThreadKeepsWhatItFreesUpToItsBounds) {
  // Uses a new thread so that blocks freed by earlier tests on the main thread don't enter the
  // figures.
  std::thread t([] {
    using Vek::detail::AllocPool;
    const AllocPool& pool = Vek::detail::allocPool;
    const std::size_t c = AllocPool::classOf(sizeof(Sized<40>));
    const std::size_t n = AllocPool::classSize(c);
    std::vector<void*> entries;
    {
      std::vector<Vek::Ptr<Sized<40>>> objects;
      for (int i = 0; i < 100000; ++i) {
        objects.push_back(Vek::make<Sized<40>>());
        entries.push_back(Vek::detail::entryAlloc(40));
      }
    }
    // The objects were released at the end of the scope above. Entry blocks are raw memory and
    // must be given back by hand, with the size they were requested with.
    for (void* e : entries) Vek::detail::entryFree(e, 40);
    const auto listed = static_cast<std::size_t>(pool.count(c)) * n;
    EXPECT_LE(listed, AllocPool::listBytes + AllocPool::overflowBytes);
    EXPECT_LE(pool.overflow(), AllocPool::overflowBytes);
    EXPECT_LE(pool.spares, AllocPool::spareBytes);
    // The upper bounds above hold with pooling off too, but the checks below need blocks to have
    // been kept.
    if (!Vek::detail::allocPoolEnabled) return;
    // More than the list's own bound was kept, so part of it counts against the overflow
    // allowance.
    EXPECT_GT(listed, AllocPool::listBytes);
    EXPECT_GT(pool.spares, 0u);

    // What was kept is handed out again before anything new is asked for.
    std::vector<Vek::Ptr<Sized<40>>> burst;
    const std::int32_t count = pool.count(c);
    // Takes 100 blocks more than the list's own bound, so the burst has to draw on the overflow as
    // well.
    const std::int32_t made = AllocPool::bound(c) + 100;
    for (std::int32_t i = 0; i < made; ++i) burst.push_back(Vek::make<Sized<40>>());
    EXPECT_EQ(pool.count(c), count - made);
    // What remains above the list's bound is still charged as overflow. With a bound of 50 and 400
    // blocks kept, say, 150 are taken and 250 remain, 200 of them overflow.
    EXPECT_EQ(pool.overflow(), static_cast<std::size_t>(count - made - AllocPool::bound(c)) * n);
  });
  t.join();
}

}  // namespace
