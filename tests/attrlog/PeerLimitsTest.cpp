// What one side of the in-process connection takes from the other: texts up to the
// channel's limit, a bounded amount of unfinished input, and a stream whose framing holds.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Vek/Channel/Demuxer.h>
#include <Vek/Channel/Endpoint.h>
#include <Vek/Channel/TextLimit.h>

#include "AttrLogTestSupport.h"

namespace AttrLogTest {
namespace {

using Sa = Vek::Entity::VekNboAttrLogSa;
using Vek::String8;
using Vek::NboAttrLog::Endpoint;
using Vek::NboAttrLog::LocalEndpoint;
using Vek::NboAttrLog::maxTextSize;
using Vek::NboAttrLog::MsgHeader;
using Vek::NboAttrLog::TextCursor;
using Token = Vek::Connection::Out::TransactToken;

struct Host : Endpoint::Notifiee {
  std::vector<Ptr<Vek::Entity>> roots;
  unsigned closes = 0;
  // Called with each root as it arrives.
  std::function<void()> onRoot;
  void onRootEntity(const Ptr<Vek::Entity>& e) override {
    roots.push_back(e);
    if (onRoot) onRoot();
  }
  void onClosed() override { ++closes; }
};

// a is the source (or the hostile peer), b the host whose notifiee hears of b's side.
struct Pair {
  Ptr<LocalEndpoint> a, b;
  Host host;

  Pair() {
    auto [x, y] = LocalEndpoint::pair("a", "b");
    a = x;
    b = y;
    b->notifieeIs(&host);
  }
  ~Pair() {
    b->notifieeIs(nullptr);
    a->close();
    b->close();
  }
  // Moves what a sends to b until nothing is owed or `rounds` pass.
  void pump(int rounds = 8) {
    for (int i = 0; i < rounds && !b->closed(); ++i) {
      a->writeBuffered();
      b->readAvailable();
      b->writeBuffered();
      a->readAvailable();
    }
  }
  Ptr<Sa> mount(const Ptr<Vek::Entity>& e) {
    Ptr<Sa> sa = e->vekNboAttrLogSaIs(live, 1, a->out(), nullptr);
    sa->doSerializeOrphan();
    return sa;
  }
  // Mounts and announces a root of a; returns b's copy.
  template <class E>
  E& share(const Ptr<Vek::Entity>& e) {
    mount(e);
    pump();
    return dynamic_cast<E&>(*host.roots.back());
  }
  // One chunk message of attribute id that leaves the text unfinished.
  void unfinishedChunk(Vek::EntityId eid, Vek::AttributeId id) {
    static const String8 text(std::string(Vek::NboAttrLog::Out::standardMaxMessageSize, 't'));
    TextCursor c{text, 0};
    a->out()->nextHeaderIs(MsgHeader{eid, id, true, 0, 0, false});
    *a->out() << Token::begin << c << Token::end;
    ASSERT_FALSE(c.atEnd());
  }
};

struct TextAttribute {
  const char* name;
  std::function<Ptr<Vek::Entity>()> make;
  std::function<void(Vek::Entity&, const String8&)> set;
  std::function<String8(const Vek::Entity&)> get;
};

// The text attribute of E that `set` and `get` reach.
template <class E, class Set, class Get>
TextAttribute textAttribute(const char* name, std::function<Ptr<Vek::Entity>()> make, Set set,
                            Get get) {
  return {name, std::move(make),
          [set](Vek::Entity& e, const String8& v) { std::invoke(set, dynamic_cast<E&>(e), v); },
          [get](const Vek::Entity& e) { return std::invoke(get, dynamic_cast<const E&>(e)); }};
}

std::vector<TextAttribute> textAttributes() {
  using Stage::Config;
  using Stage::FatalError;
  auto config = [] { return Ptr<Vek::Entity>(Stage::configFactory("c")); };
  auto fatal = [] { return Ptr<Vek::Entity>(Stage::fatalErrorFactory("f")); };
  return {
      textAttribute<Config>("Stage::Config::stageClass", config, &Config::stageClassIs,
                            &Config::stageClass),
      textAttribute<Config>("Stage::Config::application", config, &Config::applicationIs,
                            &Config::application),
      textAttribute<Config>("Stage::Config::reloadCauseDesc", config, &Config::reloadCauseDescIs,
                            &Config::reloadCauseDesc),
      textAttribute<FatalError>("Stage::FatalError::rebootReason", fatal,
                                &FatalError::rebootReasonIs, &FatalError::rebootReason),
      textAttribute<FatalError>("Stage::FatalError::reloadCauseDesc", fatal,
                                &FatalError::reloadCauseDescIs, &FatalError::reloadCauseDesc),
  };
}

// ---- Texts up to the limit.

// A text the receiver would not take is refused where it is made, by the mutator: the
// entity keeps its value, nothing goes out, and the peer's copy stays in step.
TEST(LongTextTest, TheMutatorRefusesATextAboveTheLimitOnEveryTextAttribute) {
  const String8 tooLong(std::string(20u << 20, 'x'));
  for (const TextAttribute& t : textAttributes()) {
    SCOPED_TRACE(t.name);
    Pair p;
    Ptr<Vek::Entity> e = t.make();
    t.set(*e, String8("kept"));
    Vek::Entity& copy = p.share<Vek::Entity>(e);
    const std::uint64_t sent = p.a->out()->messagesSent();
    try {
      t.set(*e, tooLong);
      ADD_FAILURE() << "no exception";
    } catch (const Vek::RangeException& x) {
      const std::string what = x.what();
      EXPECT_NE(what.find(t.name), std::string::npos) << what;
      EXPECT_NE(what.find("20971520 bytes"), std::string::npos) << what;
      EXPECT_NE(what.find("16777216 bytes"), std::string::npos) << what;
    }
    EXPECT_EQ(t.get(*e), String8("kept"));
    p.pump();
    EXPECT_EQ(p.a->out()->messagesSent(), sent);
    EXPECT_EQ(t.get(copy), String8("kept"));
  }
}

// The largest text crosses whole, and the peer holds nothing of it afterwards.
TEST(LongTextTest, ATextAtTheLimitArrivesWhole) {
  Pair p;
  Ptr<Stage::Config> e = Stage::configFactory("c");
  auto& copy = p.share<Stage::Config>(e);
  std::string text(maxTextSize, 'a');
  text.back() = 'z';
  e->reloadCauseDescIs(String8(text));
  p.pump(4 * static_cast<int>(maxTextSize / Vek::NboAttrLog::Out::standardMaxMessageSize));
  EXPECT_TRUE(copy.reloadCauseDesc() == String8(text));
  EXPECT_EQ(p.b->demuxer()->flowIns(), 0u);
  EXPECT_EQ(p.b->demuxer()->textBytes(), 0u);
  EXPECT_FALSE(p.b->closed());
}

// ---- The inbound budget.

TEST(InboundBudgetTest, APeerPastTheBudgetLosesTheConnectionAndTheAppliedMirrorsStay) {
  Pair p;
  EXPECT_EQ(p.b->inboundBudget(), Vek::NboAttrLog::Demuxer::defaultInboundBudget);
  const std::size_t budget = std::size_t(1) << 20;
  p.b->inboundBudgetIs(budget);
  // Eight announced Configs, a scalar of each applied, then unfinished texts on all.
  std::vector<Ptr<Stage::Config>> sources;
  std::vector<Ptr<Sa>> adapters;
  for (int i = 0; i < 8; ++i) {
    sources.push_back(Stage::configFactory("c" + std::to_string(i)));
    sources.back()->stageTimeoutIsFatalIs(true);
    adapters.push_back(p.mount(sources.back()));
  }
  p.pump();
  ASSERT_EQ(p.host.roots.size(), 8u);
  std::size_t chunks = 0;
  for (int round = 0; round < 20 && !p.b->closed(); ++round) {
    for (const Ptr<Sa>& sa : adapters) {
      for (Vek::AttributeId id : {258, 259, 266}) {
        p.unfinishedChunk(sa->entityId(), id);
        ++chunks;
      }
    }
    try {
      p.b->readAvailable();
    } catch (const Vek::AttrLogRecordException& x) {
      EXPECT_NE(std::string(x.what()).find("inbound budget of 1048576 bytes"), std::string::npos)
          << x.what();
    }
    EXPECT_LE(p.b->demuxer()->inboundBytes(), budget);
  }
  ASSERT_TRUE(p.b->closed());
  EXPECT_LT(chunks * Vek::NboAttrLog::Out::standardMaxMessageSize, 2 * budget);
  EXPECT_NE(p.b->closeReason().find("more than the inbound budget"), std::string::npos)
      << p.b->closeReason();
  EXPECT_EQ(p.host.closes, 1u);
  EXPECT_EQ(p.b->demuxer()->textBytes(), 0u) << "the unfinished texts are released";
  EXPECT_EQ(p.b->in()->bufferedBytes(), 0u);
  for (const Ptr<Vek::Entity>& r : p.host.roots) {
    auto& copy = dynamic_cast<Stage::Config&>(*r);
    EXPECT_TRUE(copy.stageTimeoutIsFatal()) << copy.name().string();
    EXPECT_TRUE(copy.stageClass().empty()) << "no part of a text is applied";
  }
  // The source learns that the connection is gone.
  p.a->readAvailable();
  EXPECT_TRUE(p.a->closed());
}

// A begin marker's count is only the peer's word: a mirror takes the size it names,
// and all the mirrors of a connection take no more bucket slots than its inbound budget's
// bytes ahead of their entries. The connection and the entries that follow go on as ever.
TEST(InboundBudgetTest, BeginMarkersCountsSizeTheMirrorsWithinTheBudget) {
  struct Case {
    const char* name;
    std::uint32_t count;  // on the marker of each mirror's enabled and suspended
    std::size_t budget;
    int mirrors;
    std::uint32_t localFill;  // each map takes the buckets of a local fill of as many
                              // entries; 0: all take no more slots than the budget's bytes
  };
  const std::size_t small = std::size_t(1) << 20;
  const std::size_t standard = Vek::NboAttrLog::Demuxer::defaultInboundBudget;
  const Case cases[] = {
      {"NoCount", 0, standard, 1, 0},
      {"AsManyAsALocalFill", 3000, standard, 1, 3000},
      {"WithinASmallBudget", 3000, small, 4, 3000},
      {"PastTheBudget", 0xffffffffu, small, 1, 0},
      {"PastTheBudgetOnEveryMirror", 0xffffffffu, small, 6, 0},
      {"PastTheDefaultBudgetOnEveryMirror", 0xffffffffu, standard, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.b->inboundBudgetIs(c.budget);
    std::vector<Ptr<Stage::Config>> sources;
    std::vector<Stage::Config*> copies;
    for (int i = 0; i < c.mirrors; ++i) {
      sources.push_back(Stage::configFactory("c" + std::to_string(i)));
      copies.push_back(&p.share<Stage::Config>(sources.back()));
      ASSERT_EQ(copies.back()->enabled().buckets(), 1u);
    }
    auto eid = [&](int i) { return sources[i]->vekNboAttrLogSa(p.a->out())->entityId(); };
    for (int i = 0; i < c.mirrors; ++i) {
      for (Vek::AttributeId id : {262, 263})
        p.a->out()->sendTransactionMarker(eid(i), id, Vek::StreamAdapter::begin, c.count);
    }
    p.pump();
    std::size_t slots = 0;
    Ptr<Stage::Config> local = Stage::configFactory("local");
    for (std::uint32_t i = 0; i < c.localFill; ++i) local->enabledIs("k" + std::to_string(i), true);
    for (const Stage::Config* copy : copies) {
      for (const std::uint32_t buckets : {copy->enabled().buckets(), copy->suspended().buckets()}) {
        if (c.localFill) {
          EXPECT_EQ(buckets, local->enabled().buckets());
        } else if (c.count == 0) {
          EXPECT_EQ(buckets, 1u);
        }
        if (buckets > 1) slots += buckets;  // one bucket lives in the map itself
      }
    }
    EXPECT_LE(slots * sizeof(void*), c.budget);
    for (int i = 0; i < c.mirrors; ++i) {
      p.a->out()->nextHeaderIs(MsgHeader{eid(i), 262, true, 0, 0, false});
      *p.a->out() << Token::begin << String8("x") << true << Token::end;
      for (Vek::AttributeId id : {262, 263})
        p.a->out()->sendTransactionMarker(eid(i), id, Vek::StreamAdapter::end, 0);
    }
    p.pump();
    EXPECT_FALSE(p.b->closed()) << p.b->closeReason();
    for (const Stage::Config* copy : copies) {
      ASSERT_NE(copy->enabled()[String8("x")], nullptr);
      EXPECT_EQ(copy->enabled().members(), 1u);
    }
  }
}

// Entities and entries are the application's data: the demultiplexer counts them and the
// host sets its own limit, here by closing the connection from its notifiee.
TEST(InboundBudgetTest, TheHostLimitsAnnouncedEntitiesWithTheDemuxersCounts) {
  Pair p;
  const std::uint64_t limit = 3;
  p.host.onRoot = [&] {
    if (p.b->demuxer()->entitiesAnnounced() >= limit) p.b->close();
  };
  Ptr<Stage::Config> first = Stage::configFactory("first");
  first->enabledIs("x", true);
  first->enabledIs("y", false);
  first->suspendedIs("z", true);
  p.share<Stage::Config>(first);
  EXPECT_EQ(p.b->demuxer()->entitiesAnnounced(), 1u);
  EXPECT_EQ(p.b->demuxer()->entriesReceived(), 3u);
  std::vector<Ptr<Stage::Config>> sources;
  for (int i = 0; i < 9; ++i) sources.push_back(Stage::configFactory("c" + std::to_string(i)));
  for (const Ptr<Stage::Config>& c : sources) p.mount(c);
  p.mount(first);  // announced again: not counted
  p.pump();
  EXPECT_EQ(p.host.roots.size(), limit) << "nothing is read after the host closed";
  EXPECT_EQ(p.b->demuxer()->entitiesAnnounced(), limit);
  EXPECT_TRUE(p.b->closed());
  EXPECT_EQ(p.b->closeReason(), "connection closed on this side");
  EXPECT_EQ(p.host.closes, 1u);
}

// ---- Framing.

// A frame length above the limit cannot be trusted, nor anything after it: the host's
// side closes, and none of the well-formed frames behind it is applied.
TEST(FramingTest, AFrameLengthAboveTheLimitClosesTheConnection) {
  Pair p;
  Ptr<Stage::Config> e = Stage::configFactory("c");
  auto& copy = p.share<Stage::Config>(e);
  p.b->in()->bytesAppend("\xff\xff\xff\xff\x0f", 5);  // the length 0xffffffff
  for (int i = 1; i <= 100; ++i) e->globalStageCompletionTimeoutIs(i);
  ASSERT_GE(p.a->out()->messagesSent(), 100u);
  try {
    p.b->readAvailable();
    ADD_FAILURE() << "no error";
  } catch (const Vek::AttrLogRecordException& x) {
    EXPECT_NE(std::string(x.what()).find("4294967295 bytes exceeds the limit"), std::string::npos)
        << x.what();
  }
  EXPECT_TRUE(p.b->closed());
  EXPECT_NE(p.b->closeReason().find("framing is lost"), std::string::npos) << p.b->closeReason();
  EXPECT_EQ(p.host.closes, 1u);
  EXPECT_FALSE(p.b->wantsRead());
  EXPECT_EQ(copy.globalStageCompletionTimeout(), 0.0) << "no later byte is read as a frame";
  EXPECT_EQ(p.b->in()->bufferedBytes(), 0u);
  p.a->readAvailable();
  EXPECT_TRUE(p.a->closed());
  EXPECT_EQ(p.a->closeReason(), "connection closed by peer");
}

}  // namespace
}  // namespace AttrLogTest
