/*
 * Exercises the collection attributes of Stage entities: plain values by key, values keyed by a
 * StageInfo, children owned by their parent, and references to entities held elsewhere. Reactors
 * derived from the Notifiee classes turn each hook call into a log line or a stored key, and the
 * tests compare that record with the exact changes they made. Insertions, value changes and
 * deletions arrive through the same hook, so a test usually clears the log just before the step it
 * measures. A connected reactor holds a reference to its entity, so tests of destruction first
 * make that reference weak.
 */
#include <Stage/Stage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Stage::Config;

// The order of a whole-collection pass: ascending bit-reversed key hash, then key.
std::vector<std::string> mapOrder(std::vector<std::string> keys) {
  // Reversing the bits makes the lowest hash bit weigh most. A key with hash 2 sorts before one
  // with hash 1, because reversed they differ in the top two bits, 01 against 10. Comparing the
  // keys themselves settles equal hashes, which keeps the expected order the same on each run.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    auto ha = Vek::bitReverse(Vek::StringN::hash(a)), hb = Vek::bitReverse(Vek::StringN::hash(b));
    return ha != hb ? ha < hb : a < b;
  });
  return keys;
}

// The number follows the prefix without padding, so n = 3 with "s" gives s0, s1, s2. The keys are
// distinct, and tests that need collection order pass them through mapOrder.
std::vector<std::string> someKeys(int n, const char* prefix) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}

// Builds a reactor of type R and connects it to e. The log is set before notifierIs, so no hook
// can run while the pointer is still null. The reactor only borrows the log: declare the vector
// before the reactor, so that it is destroyed after it.
template <class R, class E>
Vek::Ptr<R> attach(const Vek::Ptr<E>& e, std::vector<std::string>* log) {
  auto r = Vek::make<R>();
  r->log = log;
  r->isRegisteredNotifieeIs(true);
  r->notifierIs(e);
  return r;
}

// Both collections write to one log, and the prefix tells them apart. A line says only that the
// key was told, not whether it was set or deleted.
struct ConfigLog : Config::Notifiee {
  std::vector<std::string>* log = nullptr;
  void onEnabled(Vek::String8 k) override { log->push_back("enabled " + k.string()); }
  void onSuspended(Vek::String8 k) override { log->push_back("suspended " + k.string()); }
};

// The steps share one collection and run in table order, so each row's expected numbers depend on
// the rows above it. For instance "raw insert" expects 2 members because "j" is still stored from
// the step before.
TEST(ValueCollectionTest, SetResetDeleteSequences) {
  auto config = Stage::configFactory("c");
  std::vector<std::string> log;
  auto r = attach<ConfigLog>(config, &log);
  struct Step {
    const char* what;
    // A deletion reports the removed value, not whether something was removed. Deleting a stored
    // false and deleting an absent key both give false, and only the told count, 1 against 0,
    // separates them.
    std::function<bool()> run;  // result of a deletion, or true
    bool result;
    std::size_t told;
    std::uint32_t members;
  };
  // Steps that set k to v (reporting true) and that delete k (reporting the result).
  const auto set = [&](const char* k, bool v) -> std::function<bool()> {
    // The key and value are copied because the closure outlives the call to set. config is
    // captured by reference, which holds as long as the steps run inside this test.
    return [&config, k, v] {
      config->enabledIs(k, v);
      return true;
    };
  };
  const auto del = [&](const char* k) -> std::function<bool()> {
    return [&config, k] { return config->enabledDel(k); };
  };
  const Step steps[] = {
      {"set new true", set("k", true), true, 1, 1},
      {"set same", set("k", true), true, 0, 1},
      {"set false in place", set("k", false), true, 1, 1},
      {"delete false", del("k"), false, 1, 0},
      {"delete absent", del("k"), false, 0, 0},
      {"absent key stored false", set("j", false), true, 1, 1},
      {"raw insert tells nothing",
       [&] {
         config->newEnabled("n", true);
         return true;
       },
       true, 0, 2},
      {"delete true", del("n"), true, 1, 1},
      {"notify any key",
       [&] {
         // Notifying needs no entry: the key is told once although it was never stored, and the
         // member count stays at 1, which is "j".
         config->enabledNotify("absent");
         return true;
       },
       true, 1, 1},
  };
  for (const auto& s : steps) {
    log.clear();
    EXPECT_EQ(s.run(), s.result) << s.what;
    EXPECT_EQ(log.size(), s.told) << s.what;
    EXPECT_EQ(config->enabled().members(), s.members) << s.what;
  }
}

// A collection holding "present", and "k" too when existing.
Vek::Ptr<Config> configWithKeys(bool existing) {
  auto config = Stage::configFactory("c");
  config->enabledIs("present", true);
  if (existing) config->enabledIs("k", false);
  return config;
}

// The lookup of the entry of the last change (what the attribute-log adapters use) finds
// what the map finds, whatever a reactor of that change did to the collection.
TEST(ValueCollectionTest, ChangedEntryLookupFindsWhatTheMapFinds) {
  // Each case is run twice, with "k" new and with "k" already stored as false.
  struct Case {
    const char* name;
    std::function<void(Config&)> act;  // run by the first reactor of a change of "k"
  };
  const Case cases[] = {
      {"nothing", [](Config&) {}},
      {"deletes the key", [](Config& c) { c.enabledDel("k"); }},
      {"deletes and sets the key again",
       [](Config& c) {
         c.enabledDel("k");
         c.enabledIs("k", false);
       }},
      {"sets another key", [](Config& c) { c.enabledIs("other", true); }},
      {"deletes another key", [](Config& c) { c.enabledDel("present"); }},
      {"inserts a duplicate of the key", [](Config& c) { c.newEnabled("k", false); }},
      {"deletes every key", [](Config& c) { c.enabledDelAll(); }},
  };
  struct Actor : Config::Notifiee {
    std::function<void(Config&)> act;
    Config* config = nullptr;
    void onEnabled(Vek::String8 k) override {
      // The action is taken out of the member before it runs. It may change "k" itself, which
      // calls this hook again, and the emptied act then stops a second run and endless recursion.
      if (k == "k" && act) std::exchange(act, nullptr)(*config);
    }
  };
  // Compares the two lookups by entry address at each notification, nested ones included. An
  // absent key must give null from both. Mismatches are collected here and reported once the
  // change is over.
  struct Checker : Config::Notifiee {
    Config* config = nullptr;
    std::vector<std::string> wrong;
    void onEnabled(Vek::String8 k) override {
      for (const char* key : {"k", "other", "present"}) {
        const Vek::String8 s(key);
        if (config->vekEnabledEntry(s) != config->enabled()[s]) wrong.push_back(key);
      }
      // Repeats the check with the very key object handed to the hook, where the loop above uses
      // strings built afresh from the same characters.
      if (config->vekEnabledEntry(k) != config->enabled()[k]) wrong.push_back(k.string());
    }
  };
  for (const bool existing : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.name) + (existing ? ", key present" : ", key new");
      auto config = configWithKeys(existing);
      // The actor has to be connected before the checker. It is then told first, and the checker
      // sees the collection as the action left it.
      auto actor = Vek::make<Actor>();
      actor->config = config.ptr();
      actor->isRegisteredNotifieeIs(true);
      actor->notifierIs(config);
      auto checker = Vek::make<Checker>();
      checker->config = config.ptr();
      checker->isRegisteredNotifieeIs(true);
      checker->notifierIs(config);
      actor->act = c.act;
      // A real change in both rounds, from absent or from false to true, so the reactors are told.
      // Setting a value equal to the stored one would tell nothing and the action would not run.
      config->enabledIs("k", true);
      EXPECT_EQ(checker->wrong, std::vector<std::string>()) << what;
      // Checks once more after the pass has ended, when the nested changes and the outer one are
      // all complete.
      for (const char* key : {"k", "other", "present"}) {
        const Vek::String8 s(key);
        EXPECT_EQ(config->vekEnabledEntry(s), config->enabled()[s]) << what << ": " << key;
      }
    }
  }
}

// What the lookup of a key's bytes found (its entry, or that it has none) is left for the
// next change of that key; the change still sets the entry that the map finds, whatever
// changed the collection in between, and the key given for the bytes is the entry's own.
TEST(ValueCollectionTest, ChangeAfterFindingTheBytesSetsWhatTheMapFinds) {
  struct Case {
    const char* name;
    std::function<void(Config&)> between;
  };
  const Case cases[] = {
      {"nothing", [](Config&) {}},
      {"deletes the key", [](Config& c) { c.enabledDel("k"); }},
      {"deletes every key", [](Config& c) { c.enabledDelAll(); }},
      {"deletes every key and sets it again",
       [](Config& c) {
         c.enabledDelAll();
         c.newEnabled("k", false);
       }},
      {"sets another key", [](Config& c) { c.enabledIs("other", true); }},
      {"deletes another key", [](Config& c) { c.enabledDel("present"); }},
      {"sets the key", [](Config& c) { c.enabledIs("k", false); }},
      {"deletes the key and sets it again",
       [](Config& c) {
         c.enabledDel("k");
         c.enabledIs("k", false);
       }},
  };
  for (const bool existing : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.name) + (existing ? ", key present" : ", key new");
      auto config = configWithKeys(existing);
      const Vek::String8 key = config->vekEnabledEntryKey("k");
      EXPECT_EQ(key, "k") << what;
      EXPECT_EQ(key.hash(), Vek::StringN::hash("k")) << what;
      // Only a stored key has an entry to share its block with. In the other round the indexing
      // would give null, and reading its key would crash.
      if (existing) {
        EXPECT_TRUE(key.sharesData(config->enabled()[key]->key())) << what;
      }
      c.between(*config);
      config->enabledIs("k", true);
      // Looked up only now, since the step in between may have removed the earlier entry and the
      // change may have created another.
      const auto* e = config->enabled()[Vek::String8("k")];
      ASSERT_NE(e, nullptr) << what;
      EXPECT_TRUE(e->value()) << what;
      EXPECT_EQ(config->vekEnabledEntry(Vek::String8("k")), e) << what;
      // Walks the whole collection because a lookup by key returns one entry and would not reveal
      // a second one with the same key.
      int ks = 0;
      for (const auto& x : config->enabled()) ks += x.key() == "k";
      EXPECT_EQ(ks, 1) << what;
    }
  }
}

TEST(ValueCollectionTest, InPlaceChangeKeepsTheMapCounters) {
  auto config = Stage::configFactory("c");
  config->enabledIs("k", true);
  // Read after the insertion, so that only the change from true to false lies between the two
  // readings. An unchanged count means that the value was overwritten inside the existing entry.
  const auto mods = config->enabled().modifications();
  config->enabledIs("k", false);
  EXPECT_EQ(config->enabled().modifications(), mods);
  EXPECT_FALSE(config->enabled()[Vek::String8("k")]->value());
}

TEST(ValueCollectionTest, UnsignedValuesAndTheKeyedAccessor) {
  auto event = Vek::make<Stage::EventConfig>("s", "a");
  std::vector<unsigned> told;
  event->errorIs("e", 7);
  event->errorIs("e", 7);
  event->errorIs("e", 8);
  // The last value set, 8, comes back from the deletion. The second deletion finds no entry and
  // gives 0, so the result alone cannot tell an absent key from a stored 0.
  EXPECT_EQ(event->errorDel("e"), 8u);
  EXPECT_EQ(event->errorDel("e"), 0u);

  auto stage = Stage::stageStatusFactory("s");
  stage->dependencyIs("on", true);
  stage->dependencyIs("off", false);
  // The keyed accessor gives the plain value: a stored false and an absent key look the same.
  // Tests that must tell them apart index the collection and check for null.
  EXPECT_TRUE(stage->dependency(Vek::String8("on")));
  EXPECT_FALSE(stage->dependency(Vek::String8("off")));
  EXPECT_FALSE(stage->dependency(Vek::String8("absent")));
}

TEST(ValueCollectionTest, DeleteAllTellsEachKeyInMapOrder) {
  auto config = Stage::configFactory("c");
  std::vector<std::string> log;
  auto r = attach<ConfigLog>(config, &log);
  // On an empty collection the delete-all tells nothing.
  config->enabledDelAll();
  EXPECT_TRUE(log.empty());
  auto keys = someKeys(40, "stage");
  for (const auto& k : keys) config->enabledIs(k, true);
  // Drops the 40 lines written by the insertions, leaving only those of the delete-all to compare.
  log.clear();
  config->enabledDelAll();
  std::vector<std::string> expected;
  for (const auto& k : mapOrder(keys)) expected.push_back("enabled " + k);
  EXPECT_EQ(log, expected);
  EXPECT_EQ(config->enabled().members(), 0u);
}

// A reactor that adds keys while the delete-all walks: those behind the walk's place go
// in the same walk, those before it stay.
TEST(ValueCollectionTest, DeleteAllTakesKeysAddedBehindItsPlace) {
  auto config = Stage::configFactory("c");
  struct Adder : Config::Notifiee {
    Config* config = nullptr;
    std::vector<std::string> added;
    // Bounds the additions so that the walk ends. Each hook call spends one, also the nested call
    // for the key just added, so a deletion that adds costs two. The names run late29, late27 and
    // so on down to late1, 15 keys in all.
    int budget = 30;
    void onEnabled(Vek::String8 k) override {
      // The budget is reduced before the lookup, so insertions count against it too. An entry
      // found under k means that the call reports an insertion; for a deletion the entry is
      // already gone.
      if (budget-- <= 0 || config->enabled()[k]) return;  // an insertion, not a deletion
      const std::string extra = "late" + std::to_string(budget);
      added.push_back(extra);
      config->enabledIs(extra, true);
    }
  };
  auto keys = someKeys(20, "k");
  for (const auto& k : keys) config->enabledIs(k, true);
  auto r = Vek::make<Adder>();
  r->config = config.ptr();
  r->isRegisteredNotifieeIs(true);
  r->notifierIs(config);
  config->enabledDelAll();
  // What is left are exactly keys added before the walk's place when they were added.
  for (auto it = config->enabled().iterator(); it; ++it) {
    // A key that remains must be one the reactor added. Which of them remain depends on their hash
    // order, so the test fixes no names or exact count.
    EXPECT_NE(std::find(r->added.begin(), r->added.end(), it->key().string()), r->added.end());
  }
  EXPECT_LT(config->enabled().members(), r->added.size() + 1);
  // The original keys were all stored before the walk began, so none of them may survive it.
  for (const auto& k : keys) EXPECT_FALSE(config->enabled()[Vek::String8(k)]) << k;
}

// Every reactor of a change is given the key's bytes, the last one included (it takes over
// the key that the mutator was given) and all sharing one block, the caller's when the
// caller gave the key; the caller's key and the entry's stay as they were. Also when the
// pass stops following the list.
TEST(ValueCollectionTest, EveryReactorIsGivenTheKey) {
  // Moves the key out of the by-value parameter, so what is stored is the object this reactor was
  // given. The action is emptied before it is called and therefore runs at most once.
  struct Keeper : Config::Notifiee {
    std::vector<Vek::String8> keys;
    std::function<void()> action;
    void onEnabled(Vek::String8 k) override {
      keys.push_back(std::move(k));
      if (action) std::exchange(action, nullptr)();
    }
  };
  using Change = std::function<void(Config&, const Vek::String8&)>;  // of the set key "k"
  struct Case {
    const char* name;
    Change change;
    const char* told;
    bool callersBlock;   // the reactors share the caller's block
    bool switchOffLast;  // in the first reactor's hook
  };
  const Change setInPlace = [](Config& c, const Vek::String8& k) { c.enabledIs(k, false); };
  const Case cases[] = {
      {"set in place", setInPlace, "k", true, false},
      {"set new", [](Config& c, const Vek::String8&) { c.enabledIs(Vek::String8("n"), true); }, "n",
       false, false},
      {"delete by key", [](Config& c, const Vek::String8& k) { c.enabledDel(k); }, "k", true,
       false},
      {"delete by iterator",
       [](Config& c, const Vek::String8&) {
         auto it = c.enabledIterator();
         c.enabledDel(it);
         EXPECT_EQ(it->key(), "k");
       },
       "k", false, false},
      {"notify", [](Config& c, const Vek::String8& k) { c.enabledNotify(k); }, "k", true, false},
      {"set in place, the last reactor switched off", setInPlace, "k", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto config = Stage::configFactory("c");
    // Built separately from the stored key on the next line. The two then have different blocks,
    // and sharing with the caller can be told from sharing with the entry.
    const Vek::String8 key(std::string("k"));
    config->enabledIs(Vek::String8(std::string("k")), true);
    std::vector<Vek::Ptr<Keeper>> rs;
    // Connected after "k" was stored, so the insertion is not recorded and each reactor must end
    // up with exactly one key.
    for (int i = 0; i < 3; ++i) {
      rs.push_back(Vek::make<Keeper>());
      rs.back()->isRegisteredNotifieeIs(true);
      rs.back()->notifierIs(config);
    }
    // The first reactor switches off the third while the pass is under way. The checks below still
    // expect the third to hold the key, so switching off takes effect only for later changes.
    if (k.switchOffLast) rs[0]->action = [&] { rs[2]->isRegisteredNotifieeIs(false); };
    k.change(*config, key);
    // Reactors move from their parameter. This shows that the caller's own string was not emptied
    // by it.
    EXPECT_EQ(key, "k");
    for (const auto& r : rs) {
      ASSERT_EQ(r->keys.size(), 1u);
      EXPECT_EQ(r->keys[0], k.told);
      EXPECT_TRUE(r->keys[0].sharesData(rs[0]->keys[0]));
      EXPECT_EQ(r->keys[0].sharesData(key), k.callersBlock);
    }
  }
}

TEST(ValueCollectionTest, DeleteByIteratorKeepsTheIteratorOnTheRemovedEntry) {
  auto config = Stage::configFactory("c");
  config->suspendedIs("a", true);
  auto it = config->suspendedIterator();
  ASSERT_TRUE(it);
  // True is the removed value, as with deletion by key. The iterator keeps the removed entry
  // readable, so its key can be used afterwards.
  EXPECT_TRUE(config->suspendedDel(it));
  EXPECT_EQ(it->key(), "a");
  EXPECT_EQ(config->suspended().members(), 0u);
  // An iterator that points at nothing is accepted, and the deletion reports false.
  Config::SuspendedMap::Iterator none;
  EXPECT_FALSE(config->suspendedDel(none));
}

TEST(ValueCollectionTest, DestroyingTheOwnerTellsNothing) {
  std::vector<std::string> log;
  Vek::Ptr<ConfigLog> r;
  {
    auto config = Stage::configFactory("c");
    r = attach<ConfigLog>(config, &log);
    // Without this the reactor, which outlives the block, would keep the config alive and nothing
    // would be destroyed at the closing brace.
    r->isWeakReferenceIs(true);
    config->enabledIs("k", true);
    log.clear();
  }
  EXPECT_TRUE(log.empty());
}

// Keeps the address of each key as well as its text. Addresses of temporaries dangle after the
// call, so seen may be compared but not dereferenced.
struct GlobalLog : Stage::StageGlobalConfig::Notifiee {
  std::vector<std::string>* log = nullptr;
  std::vector<const Stage::StageInfo*> seen;
  void onDoNotStartStage(const Stage::StageInfo& k) override {
    seen.push_back(&k);
    log->push_back(k.stageClass().string() + "/" + k.stage().string());
  }
};

TEST(StageInfoKeyTest, SwappedFieldsShareAChainAndEqualFieldsComeFirst) {
  using Stage::StageInfo;
  auto global = Stage::stageGlobalConfigFactory("g");
  std::vector<std::string> log;
  auto r = attach<GlobalLog>(global, &log);
  const StageInfo key("boot", "late");
  global->doNotStartStageIs(key, true);
  ASSERT_EQ(r->seen.size(), 1u);
  // The key is passed by reference all the way to the hook, so the address itself can be checked
  // and not just an equal value.
  EXPECT_EQ(r->seen[0], &key);  // the caller's own object

  // Swapping the two fields leaves the hash unchanged, and two equal fields give 0. Zero stays
  // zero when its bits are reversed, so such keys lead the collection order.
  EXPECT_EQ(Vek::vekMapHash(StageInfo("a", "b")), Vek::vekMapHash(StageInfo("b", "a")));
  EXPECT_EQ(StageInfo("x", "x").hash(), 0u);
  for (auto [c, s] : {std::pair{"late", "boot"}, {"z", "z"}, {"a", "a"}, {"k", "q"}}) {
    global->doNotStartStageIs(StageInfo(c, s), true);
  }
  log.clear();
  global->doNotStartStageDelAll();
  // Five lines: the key set first and the four from the loop.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "a/a");  // map hash 0, ordered by <
  EXPECT_EQ(log[1], "z/z");
  const auto bootAt = std::find(log.begin(), log.end(), "boot/late") - log.begin();
  const auto lateAt = std::find(log.begin(), log.end(), "late/boot") - log.begin();
  EXPECT_EQ(lateAt, bootAt + 1);  // one chain position apart, ordered by <
}

struct StatusLog : Stage::Status::Notifiee {
  std::vector<std::string>* log = nullptr;
  void onStage(Vek::Name n) override { log->push_back("stage " + n.string()); }
  void onInstStatus(Vek::Name n) override { log->push_back("inst " + n.string()); }
};

// The child's parentAttrId tells which collection of the parent it belongs to: 258 for a stage,
// 259 for an instStatus.
TEST(OwnedCollectionTest, FindOrCreateParentsTheChildAndTellsOnce) {
  auto status = Stage::statusFactory("st");
  std::vector<std::string> log;
  auto r = attach<StatusLog>(status, &log);
  auto s = status->stageIs("boot");
  EXPECT_EQ(s->parent(), status);
  EXPECT_EQ(s->parentAttrId(), 258);
  EXPECT_EQ(status->references(), 2u);  // the reactor's only; the child holds none
  EXPECT_EQ(log, std::vector<std::string>{"stage boot"});
  // Asking for a name that exists returns the same child and tells nothing, so the log stays at
  // one line.
  EXPECT_EQ(status->stageIs("boot"), s);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(status->stage(Vek::Name("boot")), s);
  EXPECT_FALSE(status->stage(Vek::Name("none")));
  auto i = status->instStatusIs("i1");
  EXPECT_EQ(i->parentAttrId(), 259);
  auto raw = status->newStage("quiet");
  EXPECT_EQ(log.size(), 2u);  // the raw creator tells nothing
  EXPECT_EQ(raw->parent(), status);
}

TEST(OwnedCollectionTest, DeletionClearsTheParentAndKeepsTheAttributeId) {
  auto status = Stage::statusFactory("st");
  std::vector<std::string> log;
  auto r = attach<StatusLog>(status, &log);
  auto s = status->stageIs("boot");
  log.clear();
  // Deleting an absent name gives a null pointer and no notification.
  EXPECT_FALSE(status->stageDel(Vek::Name("absent")));
  EXPECT_TRUE(log.empty());
  auto removed = status->stageDel(Vek::Name("boot"));
  EXPECT_EQ(removed, s);
  EXPECT_FALSE(removed->parent());
  EXPECT_EQ(removed->parentAttrId(), 258);
  EXPECT_EQ(log, std::vector<std::string>{"stage boot"});
  EXPECT_FALSE(status->stage(Vek::Name("boot")));
  // The two references are s and removed. The collection has given up its own, and the child lives
  // on as long as a caller holds it.
  EXPECT_EQ(s->references(), 2u);
}

// Unlike the value collections, owned children are told one by one when their parent dies.
TEST(OwnedCollectionTest, DestroyingTheOwnerDeletesStagesThenInstancesInMapOrder) {
  std::vector<std::string> log;
  auto stages = someKeys(12, "s");
  auto insts = someKeys(9, "i");
  std::vector<Vek::Ptr<Stage::StageStatus>> kept;
  Vek::Ptr<StatusLog> r;
  {
    auto status = Stage::statusFactory("st");
    r = attach<StatusLog>(status, &log);
    // Lets the status die at the end of the block although the reactor is still connected.
    r->isWeakReferenceIs(true);
    // Holds the stages past the death of their parent, so that the cleared parent can be checked.
    // The instances are not held.
    for (const auto& n : stages) kept.push_back(status->stageIs(n));
    for (const auto& n : insts) status->instStatusIs(n);
    log.clear();
  }
  std::vector<std::string> expected;
  for (const auto& n : mapOrder(stages)) expected.push_back("stage " + n);
  for (const auto& n : mapOrder(insts)) expected.push_back("inst " + n);
  EXPECT_EQ(log, expected);
  for (const auto& s : kept) EXPECT_FALSE(s->parent());  // left with the parent cleared
  // The reactor outlives the status, and its notifier must be null by then, not a pointer to the
  // destroyed entity.
  EXPECT_EQ(r->notifier(), nullptr);
}

TEST(OwnedCollectionTest, EventsCheckTheirAgent) {
  auto agent = Stage::agentConfigFactory("ag");
  auto e = agent->eventIs("boot", "agentA");
  EXPECT_EQ(e->agent(), "agentA");
  EXPECT_EQ(e->parentAttrId(), 259);
  // Same name and same agent: the existing event is returned. Only a different agent for a used
  // name raises the exception.
  EXPECT_EQ(agent->eventIs("boot", "agentA"), e);
  try {
    agent->eventIs("boot", "agentB");
    FAIL() << "no exception";
  } catch (const Vek::NameInUseException& x) {
    EXPECT_STREQ(x.what(),
                 "Reinstantiating the entity with name 'boot' where constructor parameter "
                 "attribute _agent has a different value of 'agentB' than the current value of "
                 "'agentA' not allowed");
  }
  // The refused call left the collection as it was, with one event and its first agent.
  EXPECT_EQ(agent->event().members(), 1u);
  EXPECT_EQ(agent->event(Vek::Name("boot"))->agent(), "agentA");
}

struct StageLog : Stage::StageStatus::Notifiee {
  std::vector<std::string>* log = nullptr;
  void onEvent(Vek::String8 k) override { log->push_back("event " + k.string()); }
};

// The stage files an event under its agent, not its name. "boot" and "late" both have agentA, so
// the second takes the place of the first.
TEST(ReferenceCollectionTest, FilesByTheTargetsKeyAndReplaces) {
  auto stage = Stage::stageStatusFactory("s");
  std::vector<std::string> log;
  auto r = attach<StageLog>(stage, &log);
  auto owner = Stage::agentConfigFactory("ag");
  auto first = owner->eventIs("boot", "agentA");
  auto second = Vek::make<Stage::EventConfig>("late", "agentA");
  stage->eventIs(first);
  stage->eventIs(first);
  EXPECT_EQ(log, std::vector<std::string>{"event agentA"});
  // Three references: the local variable, the owning agent's collection and the stage's
  // collection. Filing the same event twice adds neither a reference nor a notification. Replacing
  // it below brings the count back to 2.
  EXPECT_EQ(first->references(), 3u);
  stage->eventIs(second);
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(stage->event(Vek::String8("agentA")), second);
  EXPECT_EQ(first->references(), 2u);
  EXPECT_EQ(first->parent(), owner);  // filing never touches the parent
  EXPECT_EQ(stage->eventDel(Vek::String8("agentA")), second);
  EXPECT_FALSE(stage->eventDel(Vek::String8("agentA")));
  // One line each for the filing, the replacement and the successful deletion. The deletion of the
  // absent key adds none.
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(second->references(), 1u);
}

TEST(ReferenceCollectionTest, NullTargetsAreRefusedWithTheExactText) {
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  auto stage = Stage::stageStatusFactory("s");
  auto inst = Vek::make<Stage::InstanceStatus>("i");
  const Case cases[] = {
      {[&] { stage->eventIs(nullptr); },
       "null _event parameter to mutator for Stage::StageStatus::event not allowed\""},
      {[&] { inst->activeStageIs(nullptr); },
       "null _activeStage parameter to mutator for Stage::InstanceStatus::activeStage not "
       "allowed\""},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Records the failure without leaving the test, so the remaining case still runs.
      ADD_FAILURE() << "no exception";
    } catch (const Vek::RangeException& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The lengths check the expected texts themselves, so an accidental edit to a literal is noticed
  // even if the thrown message changed along with it.
  EXPECT_EQ(std::string(cases[0].message).size(), 75u);
  EXPECT_EQ(std::string(cases[1].message).size(), 90u);
  // The refusal came before anything was filed.
  EXPECT_EQ(stage->event().members(), 0u);
}

TEST(ReferenceCollectionTest, ActiveStagesAreKeyedByName) {
  auto inst = Vek::make<Stage::InstanceStatus>("i");
  auto s = Stage::stageStatusFactory("boot");
  inst->activeStageIs(s);
  EXPECT_EQ(inst->activeStage(Vek::Name("boot")), s);
  inst->activeStageDelAll();
  EXPECT_EQ(inst->activeStage().members(), 0u);
  // Only the local reference is left: deleting all entries releases the collection's hold on the
  // stage but does not end the stage.
  EXPECT_EQ(s->references(), 1u);
}

}  // namespace
