// Concurrent first use of the descriptors that are made on demand. Each test runs in a
// process of its own (one ctest entry per test), so that its threads are the first to ask;
// the tsan preset builds this program with the thread sanitizer.
#include <Vek/Activity.h>
#include <Vek/GenericIf.h>
#include <Vek/Registry.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace {

using Vek::GenericIf;
using Vek::VekType;

constexpr int threads = 8;

// What each of the threads got from the same accessors, asked at once.
template <std::size_t N>
using Answers = std::vector<std::array<const void*, N>>;

template <std::size_t N>
Answers<N> askAtOnce(const std::function<std::array<const void*, N>()>& ask) {
  Answers<N> answers(threads);
  std::latch start(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = ask();
    });
  }
  for (std::thread& t : pool) t.join();
  return answers;
}

template <std::size_t N>
void expectOneEach(const Answers<N>& answers, const std::array<const void*, N>& now) {
  for (const auto& a : answers) {
    for (std::size_t k = 0; k < N; ++k) {
      EXPECT_NE(a[k], nullptr) << "accessor " << k;
      EXPECT_EQ(a[k], now[k]) << "accessor " << k;
    }
  }
}

// Counted objects that the threads share need atomic counts, as in a threaded host.
struct ThreadSafePointers {
  ThreadSafePointers() { Vek::VFPtrInterface::enableThreadSafePointers = true; }
  ~ThreadSafePointers() { Vek::VFPtrInterface::enableThreadSafePointers = false; }
};

TEST(DescriptorThreads, ListAndActivityConfigArePublishedOnce) {
  const auto answers = askAtOnce<3>([] {
    const VekType* list = GenericIf::List::_fwkType();
    // A list made on this thread takes the descriptor this thread got.
    const Vek::Ptr<GenericIf::List_> l = GenericIf::List_::genericIfIs();
    const void* taken = l->voidPtrIs(list) ? list : nullptr;
    return std::array<const void*, 3>{list, Vek::ActivityConfig::_fwkType(), taken};
  });
  const VekType* list = GenericIf::List::_fwkType();
  expectOneEach<3>(answers, {list, Vek::ActivityConfig::_fwkType(), list});
}

TEST(DescriptorThreads, FrameworkDescriptorsArePublishedOnce) {
  const auto ask = [] {
    return std::array<const void*, 6>{
        Vek::Entity::_fwkType(),        Vek::PtrInterface::_fwkType(),
        Vek::Name::_fwkType(),          Vek::Builtin<Vek::String8>::_fwkType(),
        Vek::Builtin<bool>::_fwkType(), Vek::Builtin<unsigned int>::_fwkType()};
  };
  const auto answers = askAtOnce<6>(ask);
  expectOneEach<6>(answers, ask());
  EXPECT_EQ(Vek::Entity::_fwkType()->base(), Vek::PtrInterface::_fwkType());
}

// Making the directory descriptor copies the entity descriptor's attributes, and with
// them their counted names.
TEST(DescriptorThreads, DirIsPublishedOnce) {
  const ThreadSafePointers atomicCounts;
  const auto answers =
      askAtOnce<1>([] { return std::array<const void*, 1>{Vek::Dir::_fwkType()}; });
  expectOneEach<1>(answers, {Vek::Dir::_fwkType()});
  EXPECT_EQ(Vek::Dir::_fwkType()->attributeQ().size(),
            Vek::Entity::_fwkType()->attributeQ().size());
}

// A descriptor made by the accessor scheme of the generated units, on a base.
struct LateType : VekType {
  LateType() : VekType(Vek::Name("Late"), nullptr, Vek::PtrInterface::_fwkType(), {}) {}
  static LateType* cache;
  static LateType* accessor() { return Vek::lazyFwkType(cache, nullptr); }
};
LateType* LateType::cache = nullptr;

TEST(DescriptorThreads, LazyDescriptorIsPublishedAndQueuedOnItsBaseOnce) {
  const VekType* base = Vek::PtrInterface::_fwkType();
  const std::size_t before = base->derivedTypeQ().size();
  const auto answers =
      askAtOnce<1>([] { return std::array<const void*, 1>{LateType::accessor()}; });
  expectOneEach<1>(answers, {LateType::accessor()});
  ASSERT_EQ(base->derivedTypeQ().size(), before + 1);
  EXPECT_EQ(base->derivedTypeQ().back().ptr(), LateType::cache);
}

TEST(DescriptorThreads, GlobalReactorIsMadeOnce) {
  const ThreadSafePointers atomicCounts;  // each thread holds a counted reference
  const auto answers = askAtOnce<1>(
      [] { return std::array<const void*, 1>{Vek::IntrospectionReactor::global().ptr()}; });
  expectOneEach<1>(answers, {Vek::IntrospectionReactor::global().ptr()});
}

}  // namespace
