#include <Vek/Entity.h>
#include <Vek/ListRaw.h>
#include <Vek/StreamAdapter.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// A minimal entity with a typed reactor base, as the model's entity classes have.
class Thing : public Vek::Entity {
 public:
  class NotifieeConst;
  explicit Thing(const Vek::Name& n) : Vek::Entity(n) {}
  ~Thing() override;
  Vek::ListRaw<NotifieeConst>& vekReactorList() const { return reactors_; }
  void valueIs(int v);
  int value() const { return value_; }

 private:
  int value_ = 0;
  mutable Vek::ListRaw<NotifieeConst> reactors_;
};

class Thing::NotifieeConst : public Vek::Entity::NotifieeConst {
  using Ops = Vek::detail::ReactorOps<Thing, Thing::NotifieeConst>;

 public:
  ~NotifieeConst() override { Ops::destroy(this); }
  void isRegisteredNotifieeIs(bool b) const override { Ops::isRegisteredNotifieeIs(this, b); }
  void notifierIs(const Vek::Ptr<const Vek::PtrInterface>& p) override { Ops::notifierIs(this, p); }
  Vek::Name name() const override { return Ops::name(this); }
  virtual void onValue() {}

  NotifieeConst* fwkListNext = nullptr;
};

Thing::~Thing() { reactors_.unlinkAll(); }

void Thing::valueIs(int v) {
  if (v == value_) return;
  value_ = v;
  if (reactors_.count() == 0) return;
  Vek::notifyReactors(reactors_, 258, [](NotifieeConst* r) { r->onValue(); });
}

struct Recorder : Thing::NotifieeConst {
  std::vector<std::string>* log;
  std::string tag;
  bool fail = false;
  bool failReport = false;
  std::function<void()> action;
  std::function<void()> reportAction;
  Recorder(std::vector<std::string>* l, std::string t) : log(l), tag(std::move(t)) {}
  void onValue() override {
    log->push_back(tag);
    if (action) action();
    if (fail) throw Vek::InternalException("hook");
  }
  void onNotificationException(Vek::AttributeId id) override {
    log->push_back(tag + "!" + std::to_string(id));
    if (reportAction) reportAction();
    if (failReport) throw Vek::InternalException("report");
  }
};

// A reactor whose vekReactor() is a stream adapter, so it joins at the head.
struct Adapter : Vek::Entity::VekNboAttrLogSa {
  Adapter() : VekNboAttrLogSa(0, 1, nullptr, nullptr) {}
};
struct HeadRecorder : Recorder {
  Vek::Ptr<Adapter> sa = Vek::make<Adapter>();
  using Recorder::Recorder;
  Vek::Ptr<Vek::PtrInterface::NotifieeConst> vekReactor() const override { return sa; }
};

template <class R>
Vek::Ptr<R> attach(const Vek::Ptr<Thing>& t, std::vector<std::string>* log, std::string tag) {
  auto r = Vek::make<R>(log, std::move(tag));
  r->isRegisteredNotifieeIs(true);
  r->notifierIs(t);
  return r;
}

// A thing and the log its reactors write to.
struct Subject {
  std::vector<std::string> log;
  Vek::Ptr<Thing> t = Vek::make<Thing>("t");

  template <class R>
  Vek::Ptr<R> attach(std::string tag) {
    return ::attach<R>(t, &log, std::move(tag));
  }
};

TEST(ReactorTest, StreamAdaptersJoinAtTheHeadNewestFirst) {
  Subject s;
  auto o1 = s.attach<Recorder>("O1");
  auto s1 = s.attach<HeadRecorder>("S1");
  auto o2 = s.attach<Recorder>("O2");
  auto s2 = s.attach<HeadRecorder>("S2");
  s.t->valueIs(1);
  EXPECT_EQ(s.log, (std::vector<std::string>{"S2", "S1", "O1", "O2"}));
  EXPECT_EQ(s.t->vekReactorList().count(), 4u);
  EXPECT_EQ(s.t->vekReactorList().modifications(), 4u);
}

TEST(ReactorTest, FailingHookIsReportedAndThePassGoesOn) {
  Subject s;
  auto a = s.attach<Recorder>("A");
  auto b = s.attach<Recorder>("B");
  a->fail = true;
  s.t->valueIs(1);
  EXPECT_EQ(s.log, (std::vector<std::string>{"A", "A!258", "B"}));
  EXPECT_EQ(s.t->value(), 1);
}

TEST(ReactorTest, ReactorLetGoDuringThePassIsSkipped) {
  Subject s;
  auto a = s.attach<Recorder>("A");
  auto b = s.attach<Recorder>("B");
  auto c = s.attach<Recorder>("C");
  a->action = [&] { b = nullptr; };
  s.t->valueIs(1);
  EXPECT_EQ(s.log, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(s.t->vekReactorList().count(), 2u);
}

// A pass that ends early, and one too long for the snapshot's inline slots, each give
// back every reference that they took.
TEST(ReactorTest, ThePassReleasesEveryReferenceOnEveryExit) {
  Subject s;
  std::vector<Vek::Ptr<Recorder>> rs;
  for (int i = 0; i < 11; ++i) rs.push_back(s.attach<Recorder>(std::to_string(i)));
  rs[2]->action = [&] {
    rs[3] = nullptr;
    rs[9] = nullptr;
  };
  s.t->valueIs(1);
  EXPECT_EQ(s.log, (std::vector<std::string>{"0", "1", "2", "4", "5", "6", "7", "8", "10"}));
  for (auto& r : rs) {
    if (r) {
      EXPECT_EQ(r->references(), 1u) << r->tag;
    }
  }

  s.log.clear();
  rs[5]->fail = true;
  rs[5]->failReport = true;
  EXPECT_THROW(s.t->valueIs(2), Vek::InternalException);
  EXPECT_EQ(s.log, (std::vector<std::string>{"0", "1", "2", "4", "5", "5!258"}));
  EXPECT_EQ(Vek::Expect::current(), -1);
  for (auto& r : rs) {
    if (r) {
      EXPECT_EQ(r->references(), 1u) << r->tag;
    }
  }
}

TEST(ReactorTest, WeakReactorHoldsNoReferenceAndLeavesOnDestruction) {
  Subject s;
  auto r = s.attach<Recorder>("R");
  EXPECT_EQ(s.t->references(), 2u);
  r->isWeakReferenceIs(true);
  EXPECT_EQ(s.t->references(), 1u);
  EXPECT_EQ(r->name(), Vek::Name("t"));
  r = nullptr;
  EXPECT_EQ(s.t->references(), 1u);
  EXPECT_EQ(s.t->vekReactorList().count(), 0u);
}

TEST(ReactorTest, ReactorMarkedForDeletionStillLeavesItsList) {
  Subject s;
  auto r = s.attach<Recorder>("R");
  r->vekMarkedForDeletionIs(true);
  r = nullptr;
  EXPECT_EQ(s.t->vekReactorList().count(), 0u);
  EXPECT_EQ(s.t->vekReactorList().head(), nullptr);
}

TEST(ReactorTest, NotificationsOffAndOnMoveTheReactorToTheTail) {
  Subject s;
  auto a = s.attach<Recorder>("A");
  auto b = s.attach<Recorder>("B");
  a->hasNotificationActiveIs(false);
  EXPECT_EQ(s.t->vekReactorList().count(), 1u);
  a->hasNotificationActiveIs(true);
  s.t->valueIs(1);
  EXPECT_EQ(s.log, (std::vector<std::string>{"B", "A"}));
}

// A recorder that notes its own destruction.
struct Mortal : Recorder {
  using Recorder::Recorder;
  ~Mortal() override { log->push_back("~" + tag); }
};

// Three reactors A, B and C on t; A runs `once` in its first hook. `other` is a second
// notifier for them.
struct PassScene {
  std::vector<std::string> log;
  Vek::Ptr<Thing> t = Vek::make<Thing>("t");
  Vek::Ptr<Thing> other = Vek::make<Thing>("o");
  Vek::Ptr<Mortal> a, b, c;
  bool first = true;

  void start(bool weak, std::function<void()> once) {
    a = attach<Mortal>(t, &log, "A");
    b = attach<Mortal>(t, &log, "B");
    c = attach<Mortal>(t, &log, "C");
    for (Mortal* r : {a.ptr(), b.ptr(), c.ptr()}) r->isWeakReferenceIs(weak);
    a->action = [this, once = std::move(once)] {
      if (std::exchange(first, false)) once();
    };
  }
};

// Members that leave the list while a pass runs (run under AddressSanitizer too): one
// that is destroyed is skipped, one still held elsewhere is told as the snapshot had it.
TEST(ReactorTest, MembersThatLeaveDuringThePass) {
  using Scene = PassScene;
  struct Case {
    const char* name;
    bool weak;                           // the reactors hold no reference to t
    std::function<void(Scene&)> action;  // run in A's first hook
    std::vector<std::string> told;
    int listed;  // members of t afterwards; -1: t is gone
  };
  const Case cases[] = {
      {"another let go", false, [](Scene& s) { s.b = nullptr; }, {"A", "~B", "C"}, 2},
      {"another switched off, still held",
       false,
       [](Scene& s) { s.b->isRegisteredNotifieeIs(false); },
       {"A", "B", "C"},
       2},
      {"another switched off, then let go",
       false,
       [](Scene& s) {
         s.b->isRegisteredNotifieeIs(false);
         s.b = nullptr;
       },
       {"A", "~B", "C"},
       2},
      {"another moved to another entity",
       false,
       [](Scene& s) { s.b->notifierIs(s.other); },
       {"A", "B", "C"},
       2},
      {"two let go, the last one first",
       false,
       [](Scene& s) {
         s.c = nullptr;
         s.b = nullptr;
       },
       {"A", "~C", "~B"},
       1},
      {"a nested pass lets go of the last one",
       false,
       [](Scene& s) {
         s.b->action = [&s] { s.c = nullptr; };
         s.t->valueIs(2);
       },
       {"A", "A", "B", "~C", "B"},
       2},
      {"the entity let go by its last holder",
       true,
       [](Scene& s) { s.t = nullptr; },
       {"A", "B", "C"},
       -1},
      // The list finds its passes among the thread's Expect guards: also behind a guard
      // of another block, behind a pass over another list, and while the guard of the
      // pass is suspended for a report.
      {"another let go under a guard of the hook's own",
       false,
       [](Scene& s) {
         Vek::Expect guard(16);
         s.b = nullptr;
       },
       {"A", "~B", "C"},
       2},
      {"a pass over another entity lets go of the last one",
       false,
       [](Scene& s) {
         auto o = attach<Recorder>(s.other, &s.log, "O");
         o->action = [&s] { s.c = nullptr; };
         s.other->valueIs(1);
       },
       {"A", "O", "~C", "B"},
       2},
      {"another let go while the failing one is reported",
       false,
       [](Scene& s) {
         s.a->fail = true;
         s.a->reportAction = [&s] { s.b = nullptr; };
       },
       {"A", "A!258", "~B", "C"},
       2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene s;
    s.start(k.weak, [&] { k.action(s); });
    s.t->valueIs(1);
    EXPECT_EQ(s.log, k.told);
    if (k.listed >= 0) {
      ASSERT_TRUE(s.t);
      EXPECT_EQ(s.t->vekReactorList().count(), static_cast<std::uint32_t>(k.listed));
    } else {
      EXPECT_FALSE(s.t);
      for (Mortal* r : {s.a.ptr(), s.b.ptr(), s.c.ptr()}) EXPECT_EQ(r->notifier(), nullptr);
    }
    for (Mortal* r : {s.a.ptr(), s.b.ptr(), s.c.ptr()}) {
      if (r) {
        EXPECT_EQ(r->references(), 1u) << r->tag;
      }
    }
  }
}

// Members that join while a pass runs: the pass tells the members it began with, in their
// order, also when some leave afterwards; a newcomer is told from the next pass on.
struct JoinScene : PassScene {
  std::vector<Vek::Ptr<Recorder>> joined;
  template <class R>
  void join(std::string tag) {
    joined.push_back(attach<R>(t, &log, std::move(tag)));
  }
};

TEST(ReactorTest, MembersThatJoinDuringThePass) {
  using Scene = JoinScene;
  struct Case {
    const char* name;
    std::function<void(Scene&)> action;  // run in A's first hook
    std::vector<std::string> told;       // by the pass
    std::vector<std::string> then;       // by the next pass
  };
  const Case cases[] = {
      {"one at the tail",
       [](Scene& s) { s.join<Recorder>("D"); },
       {"A", "B", "C"},
       {"A", "B", "C", "D"}},
      {"one at the head",
       [](Scene& s) { s.join<HeadRecorder>("S"); },
       {"A", "B", "C"},
       {"S", "A", "B", "C"}},
      {"one at the tail, then the last one lets go",
       [](Scene& s) {
         s.join<Recorder>("D");
         s.c = nullptr;
       },
       {"A", "~C", "B"},
       {"A", "B", "D"}},
      {"one at each end, then the one told leaves and joins again",
       [](Scene& s) {
         s.join<Recorder>("D");
         s.join<HeadRecorder>("S");
         s.a->isRegisteredNotifieeIs(false);
         s.a->isRegisteredNotifieeIs(true);
         s.b = nullptr;
       },
       {"A", "~B", "C"},
       {"S", "C", "D", "A"}},
      {"one at the tail, then a nested pass",
       [](Scene& s) {
         s.join<Recorder>("D");
         s.t->valueIs(2);
       },
       {"A", "A", "B", "C", "D", "B", "C"},
       {"A", "B", "C", "D"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene s;
    s.start(false, [&] { k.action(s); });
    s.t->valueIs(1);
    EXPECT_EQ(s.log, k.told);
    s.log.clear();
    s.t->valueIs(3);
    EXPECT_EQ(s.log, k.then);
    for (Recorder* r : {static_cast<Recorder*>(s.a.ptr()), static_cast<Recorder*>(s.b.ptr()),
                        static_cast<Recorder*>(s.c.ptr())}) {
      if (r) {
        EXPECT_EQ(r->references(), 1u) << r->tag;
      }
    }
    for (const auto& r : s.joined) EXPECT_EQ(r->references(), 1u) << r->tag;
  }
}

// A reactor that lets go of itself in its hook is destroyed there; the pass does not
// touch it again, not even to report an exception, and goes on.
TEST(ReactorTest, ReactorThatLetsItselfGoIsNotTouchedAgain) {
  struct Self : Thing::NotifieeConst {
    std::vector<std::string>* log;
    Vek::Ptr<Self>* holder;
    bool fail;
    Self(std::vector<std::string>* l, Vek::Ptr<Self>* h, bool f) : log(l), holder(h), fail(f) {}
    ~Self() override { log->push_back("~S"); }
    void onValue() override {
      log->push_back("S");
      const bool f = fail;
      *holder = nullptr;
      if (f) throw Vek::InternalException("hook");
    }
    void onNotificationException(Vek::AttributeId) override { log->push_back("S!"); }
  };
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "throwing" : "returning");
    std::vector<std::string> log;
    auto t = Vek::make<Thing>("t");
    Vek::Ptr<Self> self;
    self = Vek::make<Self>(&log, &self, fail);
    self->isRegisteredNotifieeIs(true);
    self->notifierIs(t);
    auto after = attach<Recorder>(t, &log, "R");
    t->valueIs(1);
    EXPECT_EQ(log, (std::vector<std::string>{"S", "~S", "R"}));
    EXPECT_EQ(t->vekReactorList().count(), 1u);
  }
}

TEST(EntityTest, NameParentAndFullName) {
  auto root = Vek::dirFactory("sys");
  auto child = Vek::make<Thing>("c");
  child->parentAttrIdIs(259);
  child->parentIs(root);
  EXPECT_EQ(root->references(), 1u);  // the parent is held without a reference
  EXPECT_EQ(child->parentAttrId(), 259);
  EXPECT_EQ(child->parent(), root);
  EXPECT_EQ(child->fullName(), "/sys/c");
  EXPECT_EQ(child->attributeString(6), "isNondestructing");
  EXPECT_EQ(child->attributeString(154), "vekHasAttrLogInterface");
  EXPECT_EQ(child->attributeString(0), "fwkKey");
  EXPECT_EQ(child->attributeString(300), "300");
}

}  // namespace
