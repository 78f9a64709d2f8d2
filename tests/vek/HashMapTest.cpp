#include <Vek/Entity.h>
#include <Vek/HashMap.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace hmtest {

// The comparisons of HKeys made so far.
inline int comparisons = 0;

// A key whose map hash the test chooses, to build collisions and exact bucket layouts.
struct HKey {
  unsigned hash = 0;
  int id = 0;
  friend bool operator==(const HKey& a, const HKey& b) {
    ++comparisons;
    return a.id == b.id && a.hash == b.hash;
  }
  friend bool operator<(const HKey& a, const HKey& b) {
    ++comparisons;
    return a.id < b.id;
  }
};
std::uint32_t vekKeyHash(const HKey& k) { return Vek::bitReverse(k.hash); }  // map hash k.hash

}  // namespace hmtest

namespace {

using Vek::Ptr;
using Vek::String8;

// An entry counting its live instances.
template <class K>
struct Item : Vek::PtrInterface {
  static int live;
  Item(K k, bool v) : key(std::move(k)), value(v) { ++live; }
  ~Item() override { --live; }
  const K& fwkKey() const { return key; }
  Item* fwkHmNext() const { return fwkHmNext_.ptr(); }

  K key;
  bool value;
  Ptr<Item> fwkHmNext_;
};
template <class K>
int Item<K>::live = 0;

using SItem = Item<String8>;
using SMap = Vek::HashMap<SItem, String8, bool>;
using HItem = Item<hmtest::HKey>;
using HMap = Vek::HashMap<HItem, hmtest::HKey, bool>;

// An entity as its own node, keyed by its name.
struct Child : Vek::Entity {
  explicit Child(const Vek::Name& n) : Vek::Entity(n) {}
  Vek::Name fwkKey() const { return name(); }
  Child* fwkHmNext() const { return fwkHmNext_.ptr(); }
  int payload = 0;
  Ptr<Child> fwkHmNext_;
};
using CMap = Vek::HashMap<Child, Vek::Name, Child>;

Ptr<SItem> add(SMap& m, const std::string& k, bool v = true) {
  auto e = Vek::make<SItem>(String8(k), v);
  m.newMember(e);
  return e;
}

Ptr<HItem> add(HMap& m, unsigned hash, int id) {
  auto e = Vek::make<HItem>(hmtest::HKey{hash, id}, false);
  m.newMember(e);
  return e;
}

std::vector<std::string> randomKeys(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(1, 12), ch('!', '~');
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string s(static_cast<std::size_t>(len(rng)), ' ');
    for (char& c : s) c = static_cast<char>(ch(rng));
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// The walk's (map hash, key) sequence, checking each entry's bucket on the way.
template <class M>
std::vector<std::pair<std::uint32_t, typename M::KeyType>> walk(const M& m) {
  std::vector<std::pair<std::uint32_t, typename M::KeyType>> seen;
  for (auto it = m.iterator(); it; ++it) {
    const std::uint32_t h = M::mapHash(*it);
    EXPECT_EQ(static_cast<std::uint32_t>(it.bucket()), m.bucketOf(h));
    seen.emplace_back(h, it->fwkKey());
  }
  return seen;
}

class HashMapTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(SItem::live, 0);
    EXPECT_EQ(HItem::live, 0);
  }
};

TEST_F(HashMapTest, IteratesInAscendingMapHashThenKeyThroughEveryGrowth) {
  const auto keys = randomKeys(5000, 7);
  SMap m;
  EXPECT_EQ(m.buckets(), 1u);
  std::uint32_t lastBuckets = 1;
  int growths = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    add(m, keys[i]);
    const std::size_t n = i + 1;
    ASSERT_EQ(m.members(), n);
    ASSERT_GE(m.buckets(), 2 * m.members()) << "grows when members exceed half the buckets";
    if (m.buckets() != lastBuckets) {
      ++growths;
      lastBuckets = m.buckets();
    }
    // Check the whole order at a spread of sizes, around every growth included.
    if (n <= 20 || (n & (n - 1)) == 0 || ((n - 1) & (n - 2)) == 0 || n % 997 == 0) {
      const auto seen = walk(m);
      ASSERT_EQ(seen.size(), n);
      for (std::size_t j = 1; j < seen.size(); ++j) {
        ASSERT_LT(seen[j - 1], seen[j]) << "at size " << n;
        EXPECT_EQ(seen[j].first, Vek::bitReverse(seen[j].second.hash()));
      }
    }
  }
  EXPECT_GE(growths, 12);
  for (const auto& k : keys) {
    const SItem* e = m[String8(k)];
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(e->key, k);
  }
  EXPECT_EQ(m[String8("not a key, too long to be one")], nullptr);
}

TEST_F(HashMapTest, BucketIsTheTopBitsOfTheMapHash) {
  HMap m;
  EXPECT_EQ(m.bucketOf(0xffffffffu), 0u);  // one bucket: bucket 0
  // Four entries in an eight-bucket map (which grows at the fifth): the top three bits.
  HMap eight(8);
  EXPECT_EQ(eight.buckets(), 8u);
  for (unsigned h : {0x00000001u, 0x20000000u, 0x9fffffffu, 0xffffffffu}) add(eight, h, 1);
  EXPECT_EQ(eight.buckets(), 8u);
  std::vector<int> buckets;
  for (auto it = eight.iterator(); it; ++it) buckets.push_back(it.bucket());
  EXPECT_EQ(buckets, (std::vector<int>{0, 1, 4, 7}));
  EXPECT_EQ(HMap(3).buckets(), 4u);  // rounded up to a power of two
}

TEST_F(HashMapTest, EqualMapHashesRunInKeyOrderAndDuplicatesGoBehind) {
  HMap m;
  for (int id : {5, 1, 9, 3, 7}) add(m, 0x12345678u, id);
  auto first3 = m[hmtest::HKey{0x12345678u, 3}];
  auto dup3 = add(m, 0x12345678u, 3);  // the raw insert does not look the key up
  add(m, 0x00000001u, 100);            // smaller map hash, larger key
  std::vector<int> ids;
  std::vector<const HItem*> ptrs;
  for (auto& e : m) {
    ids.push_back(e.key.id);
    ptrs.push_back(&e);
  }
  EXPECT_EQ(ids, (std::vector<int>{100, 1, 3, 3, 5, 7, 9}));
  EXPECT_EQ(ptrs[2], first3);
  EXPECT_EQ(ptrs[3], dup3.ptr());
  EXPECT_EQ((m[hmtest::HKey{0x12345678u, 3}]), first3) << "lookup finds the first";
  EXPECT_EQ(m.members(), 7u);
}

TEST_F(HashMapTest, InsertingALinkedEntryThrowsAndChangesNothing) {
  HMap m;
  auto a = add(m, 7, 1);
  auto b = add(m, 7, 2);  // a links to b
  ASSERT_EQ(a->fwkHmNext(), b.ptr());
  const auto members = m.members();
  const auto mods = m.modifications();
  try {
    m.newMember(a);
    FAIL() << "no exception";
  } catch (const Vek::InternalException& e) {
    EXPECT_STREQ(e.what(), "t->fwkHmNext() == 0");
    EXPECT_TRUE(e.hasId(Vek::ExceptionId::internal));
  }
  EXPECT_EQ(m.members(), members);
  EXPECT_EQ(m.modifications(), mods);
  EXPECT_EQ(a->references(), 2u);
  EXPECT_EQ(b->references(), 2u);
  EXPECT_THROW(m.newMember(nullptr), Vek::RangeException);
}

TEST_F(HashMapTest, DeletionReturnsTheEntryUnlinkedAndUpdatesTheCounters) {
  HMap m;
  // One chain of five, then delete its middle, head and tail.
  for (int id = 1; id <= 5; ++id) add(m, 42, id);
  for (int id : {3, 1, 5}) {
    const auto members = m.members();
    const auto mods = m.modifications();
    Ptr<HItem> gone = m.deleteMember(hmtest::HKey{42, id});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->key.id, id);
    EXPECT_EQ(gone->fwkHmNext(), nullptr);
    EXPECT_EQ(gone->references(), 1u) << "the map's reference went to the result";
    EXPECT_EQ(m.members(), members - 1);
    EXPECT_EQ(m.modifications(), mods + 1);
    EXPECT_EQ((m[hmtest::HKey{42, id}]), nullptr);
  }
  std::vector<int> ids;
  for (auto& e : m) ids.push_back(e.key.id);
  EXPECT_EQ(ids, (std::vector<int>{2, 4}));

  const auto mods = m.modifications();
  EXPECT_FALSE(m.deleteMember(hmtest::HKey{42, 3}));
  EXPECT_FALSE(m.deleteMember(hmtest::HKey{43, 2}));
  auto stranger = Vek::make<HItem>(hmtest::HKey{42, 2}, false);  // equal key, other entry
  EXPECT_FALSE(m.deleteMember(stranger.ptr()));
  EXPECT_EQ(m.modifications(), mods);
  EXPECT_EQ(m.members(), 2u);

  HItem* two = m[hmtest::HKey{42, 2}];
  EXPECT_EQ(m.deleteMember(two).ptr(), two);
  EXPECT_EQ(HItem::live, 2);  // stranger and 4; the deleted one was released
}

TEST_F(HashMapTest, TheMapHoldsExactlyOneReferencePerEntry) {
  SMap m;
  std::vector<Ptr<SItem>> held;
  for (const auto& k : randomKeys(300, 3)) held.push_back(add(m, k));
  for (const auto& e : held) EXPECT_EQ(e->references(), 2u);
  held.clear();
  EXPECT_EQ(SItem::live, 300);
  for (auto it = m.iterator(); it; ++it) {
    EXPECT_EQ(it->references(), 2u) << "the map's and the iterator's";
  }
  Ptr<SItem> gone = m.deleteMember(m.iterator()->key);
  EXPECT_EQ(gone->references(), 1u);
  gone = nullptr;
  EXPECT_EQ(SItem::live, 299);
}

TEST_F(HashMapTest, EmptyAllDropsEntriesSilentlyAndKeepsThoseHeldElsewhere) {
  SMap m;
  std::vector<Ptr<SItem>> kept;
  const auto keys = randomKeys(100, 11);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto e = add(m, keys[i]);
    if (i % 10 == 0) kept.push_back(e);
  }
  const auto mods = m.modifications();
  m.emptyAllBucketsG();
  EXPECT_EQ(m.members(), 0u);
  EXPECT_EQ(m.buckets(), 1u);
  EXPECT_EQ(m.modifications(), mods + 1);
  EXPECT_FALSE(m.iterator());
  EXPECT_EQ(SItem::live, 10);
  for (const auto& e : kept) {
    EXPECT_EQ(e->references(), 1u);
    EXPECT_EQ(e->fwkHmNext(), nullptr);
  }
  // The map is usable again, and a kept entry can go back in.
  m.newMember(kept[3]);
  EXPECT_EQ(m[kept[3]->key], kept[3].ptr());
}

TEST_F(HashMapTest, LongChainsAreReleasedWithoutRecursion) {
  // One chain of many entries: descending keys go in at the chain's head, so building
  // it is linear. A release through nested destructors would overflow the stack.
  constexpr int n = 300000;
  {
    HMap m;
    for (int id = n; id > 0; --id) add(m, 0xabcdef01u, id);
    ASSERT_EQ(HItem::live, n);
    m.emptyAllBucketsG();
    EXPECT_EQ(HItem::live, 0);
    for (int id = n; id > 0; --id) add(m, 0xabcdef01u, id);
  }  // the destructor takes the same way
  EXPECT_EQ(HItem::live, 0);
}

TEST_F(HashMapTest, IteratorRefindsAfterItsEntryIsDeleted) {
  SMap m;
  const auto keys = randomKeys(200, 5);
  for (const auto& k : keys) add(m, k);
  const auto order = walk(m);
  // The delete-all walk: delete the current entry, then step.
  std::vector<std::pair<std::uint32_t, String8>> deleted;
  for (auto it = m.iterator(); it; ++it) {
    deleted.emplace_back(SMap::mapHash(*it), it->key);
    Ptr<SItem> gone = m.deleteMember(it.ptr());
    ASSERT_EQ(gone.ptr(), it.ptr());
    EXPECT_EQ(it->key, deleted.back().second) << "the iterator keeps the deleted entry alive";
  }
  EXPECT_EQ(deleted, order);
  EXPECT_EQ(m.members(), 0u);
}

TEST_F(HashMapTest, IteratorSeesInsertionsBehindItsPlaceOnly) {
  HMap m;
  for (int i = 0; i < 16; ++i) add(m, static_cast<unsigned>(i) << 28, i);  // map hash order = id
  std::vector<int> visited;
  for (auto it = m.iterator(); it; ++it) {
    visited.push_back(it->key.id);
    if (it->key.id == 5) {
      add(m, 2u << 28, 50);        // same map hash as 2: before the place
      add(m, 5u << 28, 4);         // equal map hash, smaller key: before
      add(m, 5u << 28, 6);         // equal map hash, greater key: after
      add(m, (9u << 28) + 1, 90);  // between 9 and 10
      add(m, 0xffffffffu, 99);     // the very end
    }
  }
  EXPECT_EQ(visited,
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 6, 7, 8, 9, 90, 10, 11, 12, 13, 14, 15, 99}));
}

TEST_F(HashMapTest, WalkSurvivesGrowthAndVisitsEachOriginalEntryOnce) {
  SMap m;
  const auto keys = randomKeys(3000, 19);
  for (std::size_t i = 0; i < 40; ++i) add(m, keys[i]);
  std::set<std::string> original(keys.begin(), keys.begin() + 40);
  std::map<std::string, int> visits;
  std::vector<std::pair<std::uint32_t, String8>> seq;
  std::size_t next = 40;
  const auto b0 = m.buckets();
  for (auto it = m.iterator(); it; ++it) {
    ++visits[it->key.string()];
    seq.emplace_back(SMap::mapHash(*it), it->key);
    for (int j = 0; j < 60 && next < keys.size(); ++j) add(m, keys[next++]);
  }
  EXPECT_GE(m.buckets(), b0 * 64) << "the map grew several times during the walk";
  for (const auto& k : original) EXPECT_EQ(visits[k], 1) << k;
  for (std::size_t j = 1; j < seq.size(); ++j) EXPECT_LT(seq[j - 1], seq[j]);
}

TEST_F(HashMapTest, UnchangedMapStepsAlongChainsAndBuckets) {
  HMap m(8);
  for (unsigned b : {1u, 1u, 4u, 7u}) add(m, b << 29, static_cast<int>(m.members()));
  auto it = m.iterator();
  const auto snap = it.snapshot();
  std::vector<int> buckets;
  for (; it; ++it) {
    buckets.push_back(it.bucket());
    EXPECT_EQ(it.snapshot(), snap);
  }
  EXPECT_EQ(buckets, (std::vector<int>{1, 1, 4, 7}));
  EXPECT_EQ(it.bucket(), -1);
  ++it;  // stepping the end stays at the end
  EXPECT_FALSE(it);
}

TEST_F(HashMapTest, WalksStepOverEmptyBucketsInEitherSlotOrder) {
  // Small arrays keep their buckets in reversed slots, large ones in order: a few
  // entries spread over the buckets of every size around the change, walked whole and
  // from each empty bucket between them.
  for (std::uint32_t log2 = 2; log2 <= Vek::HashMapGeneric::orderedLog2 + 2; ++log2) {
    const std::uint32_t n = 1u << log2;
    std::set<std::uint32_t> taken;
    for (std::uint32_t b : {n - 1, 0u, n / 2 + 1, 3u, n / 2 - 1, 1u, n - 2}) {
      if (b < n && taken.size() < n / 2) taken.insert(b);
    }
    HMap m(n);
    for (std::uint32_t b : taken) add(m, (b << (32 - log2)) | 0x5u, static_cast<int>(b));
    ASSERT_EQ(m.buckets(), n);
    std::vector<int> buckets;
    for (auto it = m.iterator(); it; ++it) buckets.push_back(it.bucket());
    EXPECT_EQ(buckets, std::vector<int>(taken.begin(), taken.end())) << "buckets " << n;
    for (std::uint32_t b = 0; b < n; ++b) {
      const bool nearTaken = b < 8 || b + 8 >= n || (b + 3 >= n / 2 && b <= n / 2 + 3);
      if (taken.count(b) || !nearTaken) continue;
      const auto next = taken.upper_bound(b);
      auto it = m.lowerBound(hmtest::HKey{b << (32 - log2), 0});
      if (next == taken.end()) {
        EXPECT_FALSE(it) << "buckets " << n << " from " << b;
        EXPECT_EQ(it.bucket(), -1);
      } else {
        ASSERT_TRUE(it) << "buckets " << n << " from " << b;
        EXPECT_EQ(it.bucket(), static_cast<int>(*next)) << "buckets " << n << " from " << b;
      }
    }
  }
}

TEST_F(HashMapTest, LowerBoundFindsTheKeysPlace) {
  HMap m;
  for (int id : {1, 3, 5}) add(m, 0x80000000u, id);
  add(m, 0x10000000u, 9);
  auto at = [&](unsigned h, int id) {
    auto it = std::as_const(m).lowerBound(hmtest::HKey{h, id});
    return it ? it->key.id : -1;
  };
  EXPECT_EQ(at(0x80000000u, 3), 3);
  EXPECT_EQ(at(0x80000000u, 4), 5);
  EXPECT_EQ(at(0x80000000u, 6), -1);
  EXPECT_EQ(at(0x00000000u, 100), 9);
  EXPECT_EQ(at(0x20000000u, 0), 1);
}

TEST_F(HashMapTest, EntitiesAreTheirOwnNodesKeyedByName) {
  std::vector<Ptr<Child>> kids;
  {
    CMap m;
    for (const auto& k : randomKeys(50, 23)) {
      auto c = Vek::make<Child>(Vek::Name(k));
      m.newMember(c);
      kids.push_back(c);
    }
    for (const auto& c : kids) {
      EXPECT_EQ(m[c->name()], c.ptr());
      EXPECT_EQ(c->references(), 2u);
    }
    const auto seen = walk(m);
    ASSERT_EQ(seen.size(), kids.size());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    Ptr<Child> gone = m.deleteMember(kids[7]->name());
    EXPECT_EQ(gone, kids[7]);
    EXPECT_EQ(m[kids[7]->name()], nullptr);
  }
  for (const auto& c : kids) {
    EXPECT_EQ(c->references(), 1u);
    EXPECT_EQ(c->fwkHmNext(), nullptr);
  }
}

// -- long chains ---------------------------------------------------------------------------

// n distinct keys whose string hashes share their low `bits` bits (their map hashes the
// top ones), found by trying names with the real hash.
std::vector<std::string> keysSharingLowBits(std::size_t n, unsigned bits, std::uint32_t value) {
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  std::vector<std::string> out;
  for (std::uint32_t i = 0; out.size() < n; ++i) {
    std::string s = "stage-" + std::to_string(i);
    if ((Vek::StringN::hash(s) & mask) == value) out.push_back(std::move(s));
  }
  return out;
}

// The largest number of entries that one bucket holds.
template <class M>
std::size_t longestChain(const M& m) {
  std::map<std::int32_t, std::size_t> perBucket;
  for (auto it = m.iterator(); it; ++it) ++perBucket[it.bucket()];
  std::size_t most = 0;
  for (const auto& [b, n] : perBucket) most = std::max(most, n);
  return most;
}

TEST_F(HashMapTest, KeyBytesFindWhatTheKeyFinds) {
  // Keys of every compared width, and near misses: one byte more, less or different.
  const std::vector<std::string> keys = {"",
                                         "a",
                                         "ab",
                                         "abc",
                                         "abcd",
                                         "abcdefg",
                                         "abcdefgh",
                                         "abcdefghijklmnop",
                                         "abcdefghijklmnopq",
                                         std::string("a\0c", 3),
                                         std::string(200, 'q')};
  SMap m;
  for (const auto& k : keys) add(m, k);
  ASSERT_FALSE(m.indexed());
  for (const auto& k : keys) {
    EXPECT_EQ(m.findBytes(k), m[String8(k)]) << k;
    EXPECT_NE(m.findBytes(k), nullptr) << k;
    for (std::string miss :
         {k + "x", k.empty() ? std::string("z") : k.substr(1),
          k.empty() ? std::string("\0") : std::string(k).replace(k.size() - 1, 1, "?")}) {
      EXPECT_EQ(m.findBytes(miss), m[String8(miss)]) << miss;
    }
  }
}

TEST_F(HashMapTest, CollidingStringKeysAreFoundDeletedAndWalkedInMapOrder) {
  // 300 keys sharing their low 10 hash bits among 300 ordinary ones: at 600 members the
  // map has 2048 buckets, so they fill two chains of about 150.
  auto colliding = keysSharingLowBits(350, 10, 0x2a5);
  const std::vector<std::string> absent(colliding.begin() + 300, colliding.end());
  colliding.resize(300);
  std::vector<std::string> all = randomKeys(300, 29);
  all.insert(all.end(), colliding.begin(), colliding.end());
  std::shuffle(all.begin(), all.end(), std::mt19937(31));

  SMap m;
  std::map<std::pair<std::uint32_t, String8>, const SItem*> expected;
  for (const auto& k : all) {
    auto e = add(m, k);
    expected[{SMap::mapHash(*e), e->key}] = e.ptr();
  }
  ASSERT_EQ(m.buckets(), 2048u);
  EXPECT_GE(longestChain(m), 100u) << "the keys do collide";

  auto check = [&] {
    ASSERT_EQ(m.members(), expected.size());
    auto it = m.iterator();
    for (const auto& [place, e] : expected) {
      ASSERT_TRUE(it);
      EXPECT_EQ(it.ptr(), e) << place.second;
      EXPECT_EQ(static_cast<std::uint32_t>(it.bucket()), m.bucketOf(place.first));
      EXPECT_EQ(m[place.second], e) << place.second;
      EXPECT_EQ(m.findBytes(place.second.view()), e) << place.second;
      ++it;
    }
    EXPECT_FALSE(it);
    for (const auto& k : absent) {
      EXPECT_EQ(m[String8(k)], nullptr) << k;
      EXPECT_EQ(m.findBytes(k), nullptr) << k;
    }
  };
  check();

  // Delete the colliding keys in a random order, by key and by entry in turn.
  std::shuffle(colliding.begin(), colliding.end(), std::mt19937(37));
  for (std::size_t i = 0; i < colliding.size(); ++i) {
    const String8 k(colliding[i]);
    SItem* e = m[k];
    ASSERT_NE(e, nullptr) << colliding[i];
    Ptr<SItem> gone = i % 2 ? m.deleteMember(e) : m.deleteMember(k);
    ASSERT_EQ(gone.ptr(), e);
    EXPECT_EQ(gone->fwkHmNext(), nullptr);
    EXPECT_EQ(gone->references(), 1u);
    EXPECT_FALSE(m.deleteMember(k));
    EXPECT_FALSE(m.deleteMember(e)) << "an entry no longer in the map";
    expected.erase({SMap::mapHash(*gone), gone->key});
    if (i % 50 == 0) check();
  }
  check();
  for (const auto& k : colliding) add(m, k);  // the chains grow long again
  EXPECT_GE(longestChain(m), 100u);
  m.emptyAllBucketsG();
  EXPECT_EQ(m.members(), 0u);
  for (const auto& k : colliding) add(m, k);
  EXPECT_EQ(m.members(), 300u);
}

TEST_F(HashMapTest, DeleteAllWalkThroughCollidingKeysDeletesEachOnceInOrder) {
  SMap m;
  for (const auto& k : keysSharingLowBits(200, 9, 0x11)) add(m, k);
  for (const auto& k : randomKeys(20, 41)) add(m, k);
  const auto order = walk(m);
  std::vector<std::pair<std::uint32_t, String8>> deleted;
  for (auto it = m.iterator(); it; ++it) {
    deleted.emplace_back(SMap::mapHash(*it), it->key);
    ASSERT_EQ(m.deleteMember(it.ptr()).ptr(), it.ptr());
  }
  EXPECT_EQ(deleted, order);
  EXPECT_EQ(m.members(), 0u);
  EXPECT_FALSE(m.iterator());
}

// Keys inserted in map order (as a mirror receives another map's walk) crowd the first
// buckets of a small map and get indexed; growth spreads them and takes them out of the
// index again, while keys that growth cannot part stay indexed.
// A lookup in an indexed chain searches the index, in either layout of the bucket array:
// it compares few keys, not the whole chain. Once the crowded chain is gone, so is the
// index, and the other keys are found as before.
TEST_F(HashMapTest, LookupsInAnIndexedChainCompareFewKeys) {
  constexpr unsigned crowdHash = 0x5a5a5a5au;
  constexpr int crowd = 400;
  struct Case {
    const char* name;
    int ordinary;  // keys of random map hashes, none in the crowd's bucket
    bool ordered;  // the bucket array is large enough to keep its buckets in order
  };
  const Case cases[] = {{"SmallArray", 100, false}, {"LargeArray", 20000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HMap m;
    std::vector<unsigned> hashes;
    std::mt19937 rng(7);
    while (hashes.size() < static_cast<std::size_t>(c.ordinary)) {
      const unsigned h = static_cast<unsigned>(rng());
      if ((h >> 24) != (crowdHash >> 24)) hashes.push_back(h);
    }
    for (int i = 0; i < c.ordinary; ++i) add(m, hashes[i], i);
    for (int i = 0; i < crowd; ++i) add(m, crowdHash, c.ordinary + i);
    ASSERT_TRUE(m.indexed());
    EXPECT_EQ(m.buckets() >= (1u << Vek::HashMapGeneric::orderedLog2), c.ordered);
    auto comparisonsOf = [&](const hmtest::HKey& k, bool present) {
      hmtest::comparisons = 0;
      EXPECT_EQ(m[k] != nullptr, present) << k.id;
      return hmtest::comparisons;
    };
    for (int id : {c.ordinary, c.ordinary + crowd / 2, c.ordinary + crowd - 1}) {
      EXPECT_LT(comparisonsOf({crowdHash, id}, true), 40) << id;
    }
    EXPECT_LT(comparisonsOf({crowdHash, -1}, false), 40);
    for (int i = 0; i < crowd; ++i) {
      ASSERT_TRUE(m.deleteMember(hmtest::HKey{crowdHash, c.ordinary + i})) << i;
    }
    EXPECT_FALSE(m.indexed());
    for (int i = 0; i < c.ordinary; ++i) ASSERT_NE(m[(hmtest::HKey{hashes[i], i})], nullptr) << i;
    EXPECT_EQ(m[(hmtest::HKey{crowdHash, c.ordinary})], nullptr);
    m.emptyAllBucketsG();
  }
}

TEST_F(HashMapTest, KeysInMapOrderLeaveTheIndexAsGrowthPartsThem) {
  struct Case {
    const char* name;
    unsigned clusterMask;  // the map-hash bits a crafted cluster of 40 keys shares
    bool indexedAtEnd;
  };
  const Case cases[] = {
      {"OrdinaryKeysOnly", 0u, false},
      {"ClusterOfOneMapHash", 0xffffffffu, true},
      {"ClusterSharingTheTop20Bits", 0xfffff000u, true},
      {"ClusterSharingTheTop10Bits", 0xffc00000u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(53);
    std::vector<hmtest::HKey> keys;
    for (int i = 0; i < 5000; ++i) keys.push_back({static_cast<unsigned>(rng()), i});
    if (c.clusterMask) {
      for (int i = 0; i < 40; ++i) {
        keys.push_back(
            {(0x6a5c3f17u & c.clusterMask) | (static_cast<unsigned>(rng()) & ~c.clusterMask),
             5000 + i});
      }
    }
    std::sort(keys.begin(), keys.end(), [](const hmtest::HKey& a, const hmtest::HKey& b) {
      return std::make_pair(a.hash, a.id) < std::make_pair(b.hash, b.id);
    });
    HMap m;
    bool wasIndexed = false;
    std::uint32_t buckets = m.buckets();
    std::size_t added = 0;
    auto check = [&] {
      const auto seen = walk(m);
      ASSERT_EQ(seen.size(), added);
      for (std::size_t i = 0; i < added; ++i) {
        EXPECT_EQ(seen[i].second, keys[i]) << i;
        EXPECT_NE(m[keys[i]], nullptr) << i;
      }
      EXPECT_EQ(m[(hmtest::HKey{keys[0].hash, -1})], nullptr);
    };
    for (const auto& k : keys) {
      add(m, k.hash, k.id);
      ++added;
      wasIndexed = wasIndexed || m.indexed();
      if (m.buckets() != buckets) {
        buckets = m.buckets();
        check();
      }
    }
    check();
    EXPECT_TRUE(wasIndexed) << "the crowded chains were indexed on the way";
    EXPECT_EQ(m.indexed(), c.indexedAtEnd);
    if (c.clusterMask) {
      // The crafted keys are still found and deleted in logarithmic chains.
      for (const auto& k : keys) {
        if (k.id < 5000) continue;
        Ptr<HItem> gone = m.deleteMember(k);
        ASSERT_TRUE(gone);
        EXPECT_EQ(gone->key, k);
      }
      EXPECT_EQ(m.members(), 5000u);
    }
    m.emptyAllBucketsG();
  }
}

// A fill in map order (a mirror's, from another map's walk) foresees its size from the
// share of the map hashes it has covered and grows ahead in few steps, to no more
// buckets than doubling reaches; keys crowded into a sliver of the hashes take at most
// aheadSlots slots per member. The map works alike through every step, in both layouts
// of its bucket array.
TEST_F(HashMapTest, FillInMapOrderGrowsAheadWithinItsBound) {
  struct Case {
    const char* name;
    int keys;
    unsigned spread;  // the map hashes lie in [base, base + spread), 0 for all of them
    int mostGrowths;  // doubling takes 14, 18 and 16
  };
  const Case cases[] = {
      {"FiveThousand", 5000, 0, 10},
      {"HundredThousand", 100000, 0, 12},
      {"CrowdedIntoASliver", 20000, 1u << 16, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(71);
    std::vector<hmtest::HKey> keys;
    for (int i = 0; i < c.keys; ++i) {
      const auto r = static_cast<unsigned>(rng());
      keys.push_back({c.spread ? 0x6a5c0000u + r % c.spread : r, i});
    }
    std::sort(keys.begin(), keys.end(), [](const hmtest::HKey& a, const hmtest::HKey& b) {
      return std::make_pair(a.hash, a.id) < std::make_pair(b.hash, b.id);
    });
    HMap m;
    std::uint32_t buckets = m.buckets();
    int growths = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      add(m, keys[i].hash, keys[i].id);
      const std::uint64_t members = i + 1;
      ASSERT_GE(m.buckets(), 2 * members);
      ASSERT_LE(m.buckets(),
                std::max<std::uint64_t>(4 * members, Vek::HashMapGeneric::aheadSlots * members));
      if (m.buckets() != buckets) {
        ++growths;
        buckets = m.buckets();
      }
    }
    EXPECT_LE(growths, c.mostGrowths);
    if (!c.spread) {
      std::uint32_t doubled = 1;
      while (doubled < 2u * keys.size()) doubled *= 2;
      EXPECT_EQ(m.buckets(), doubled);
    }
    const auto seen = walk(m);
    ASSERT_EQ(seen.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(seen[i].second, keys[i]) << i;
    for (std::size_t i = 0; i < keys.size(); i += 7) {
      Ptr<HItem> gone = m.deleteMember(keys[i]);
      ASSERT_TRUE(gone) << i;
      EXPECT_EQ(gone->key, keys[i]);
      EXPECT_EQ(m[keys[i]], nullptr);
      if (i + 1 < keys.size()) {
        EXPECT_NE(m[keys[i + 1]], nullptr);
      }
    }
    m.emptyAllBucketsG();
  }
}

// Bucket arrays from one slot to several MiB (the large ones come from another
// allocator) are made, grown, emptied and freed alike.
TEST_F(HashMapTest, LargeBucketArraysGrowEmptyAndFreeAsSmallOnes) {
  std::mt19937 rng(67);
  std::vector<hmtest::HKey> keys;
  for (int i = 0; i < 300000; ++i) keys.push_back({static_cast<unsigned>(rng()), i});
  {
    HMap grown;
    for (const auto& k : keys) add(grown, k.hash, k.id);
    EXPECT_EQ(grown.buckets(), 1u << 20);  // 8 MiB of slots, through 1, 2 and 4 MiB
    for (int i = 0; i < 300000; i += 997) EXPECT_NE(grown[keys[i]], nullptr);
    grown.emptyAllBucketsG();
    EXPECT_EQ(grown.buckets(), 1u);
    add(grown, keys[0].hash, keys[0].id);
    EXPECT_NE(grown[keys[0]], nullptr);
  }
}

// How the hashes of a case collide, for keys with chosen map hashes.
struct CollisionCase {
  const char* name;
  std::uint32_t (*hash)(std::mt19937& rng);
};

const CollisionCase collisionCases[] = {
    {"OneMapHash", [](std::mt19937&) { return 0x12345678u; }},
    {"TopHalfShared",
     [](std::mt19937& rng) { return 0xabcd0000u | static_cast<std::uint32_t>(rng() & 0xffffu); }},
    {"FourMapHashesInTwoBuckets",
     [](std::mt19937& rng) {
       static constexpr std::uint32_t hashes[] = {0x10000000u, 0x10000001u, 0x90000000u,
                                                  0x90000001u};
       return hashes[rng() % 4];
     }},
    {"HalfOrdinary",
     [](std::mt19937& rng) {
       return rng() % 2 ? static_cast<std::uint32_t>(rng()) : std::uint32_t{0x5555aaaau};
     }},
};

void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.name; }

class HashMapCollisionTest : public ::testing::TestWithParam<CollisionCase> {
 protected:
  void TearDown() override { EXPECT_EQ(HItem::live, 0); }
};

// Random insertions (duplicate keys among them), deletions by key and by entry and
// lookups, checked against an ordered multimap: the map keeps (map hash, key) order, a
// duplicate goes behind its equals, a lookup and a deletion by key find the first.
TEST_P(HashMapCollisionTest, OperationsMatchAnOrderedModel) {
  std::mt19937 rng(43);
  using Place = std::pair<std::uint32_t, int>;
  std::multimap<Place, Ptr<HItem>> model;
  HMap m;
  auto modelFirst = [&](const hmtest::HKey& k) -> const HItem* {
    auto it = model.find({k.hash, k.id});
    return it == model.end() ? nullptr : it->second.ptr();
  };
  auto randomKey = [&] {
    return hmtest::HKey{GetParam().hash(rng), static_cast<int>(rng() % 400)};
  };
  for (int step = 0; step < 6000; ++step) {
    const unsigned op = rng() % 10;
    if (op < 6 || model.empty()) {
      const auto k = randomKey();
      auto e = add(m, k.hash, k.id);
      model.emplace(Place{k.hash, k.id}, e);
    } else if (op < 8) {
      const auto k = randomKey();
      const HItem* first = modelFirst(k);
      Ptr<HItem> gone = m.deleteMember(k);
      ASSERT_EQ(gone.ptr(), first);
      if (first) model.erase(model.find({k.hash, k.id}));
    } else {
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      ASSERT_EQ(m.deleteMember(it->second.ptr()).ptr(), it->second.ptr());
      model.erase(it);
    }
    const auto probe = randomKey();
    ASSERT_EQ(m[probe], modelFirst(probe));
    const auto bound = model.lower_bound({probe.hash, probe.id});
    auto lb = std::as_const(m).lowerBound(probe);
    ASSERT_EQ(lb.ptr(), bound == model.end() ? nullptr : bound->second.ptr());
    if (step % 500 == 0 || step == 5999) {
      ASSERT_EQ(m.members(), model.size());
      auto it = m.iterator();
      for (const auto& [place, e] : model) {
        ASSERT_EQ(it.ptr(), e.ptr());
        ++it;
      }
      ASSERT_FALSE(it);
    }
  }
  for (auto& [place, e] : model) EXPECT_EQ(e->references(), 2u) << "the model's and the map's";
  model.clear();
}

// A walk that deletes its current entry and one further ahead, and inserts entries
// before and after its place: it visits every entry that is there when it gets to it,
// once and in order, and nothing deleted or inserted before its place.
TEST_P(HashMapCollisionTest, WalkSurvivesDeletionsAndInsertionsAroundItsPlace) {
  std::mt19937 rng(47);
  HMap m;
  std::set<std::pair<std::uint32_t, int>> present;
  int nextId = 0;
  auto insert = [&](std::uint32_t h) {
    add(m, h, nextId);
    present.insert({h, nextId++});
  };
  for (int i = 0; i < 600; ++i) insert(GetParam().hash(rng));
  std::vector<std::pair<std::uint32_t, int>> visited;
  for (auto it = m.iterator(); it; ++it) {
    const std::pair<std::uint32_t, int> here{it->key.hash, it->key.id};
    ASSERT_TRUE(present.count(here)) << "a deleted entry was visited";
    ASSERT_TRUE(visited.empty() || visited.back() < here);
    visited.push_back(here);
    // The next entry but one, if any, goes; then the current one.
    auto ahead = present.upper_bound(here);
    if (ahead != present.end() && ++ahead != present.end()) {
      ASSERT_TRUE(m.deleteMember(hmtest::HKey{ahead->first, ahead->second}));
      present.erase(ahead);
    }
    ASSERT_TRUE(m.deleteMember(it.ptr()));
    present.erase(here);
    if (visited.size() % 3 == 0) insert(GetParam().hash(rng));
  }
  EXPECT_TRUE(present.empty() || *present.rbegin() < visited.back())
      << "left behind: only entries inserted before the walk's place";
  for (const auto& p : present) {
    EXPECT_LT(p, visited.back());
    EXPECT_NE((m[hmtest::HKey{p.first, p.second}]), nullptr);
  }
  EXPECT_EQ(m.members(), present.size());
}

INSTANTIATE_TEST_SUITE_P(Collisions, HashMapCollisionTest, ::testing::ValuesIn(collisionCases),
                         [](const ::testing::TestParamInfo<CollisionCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
