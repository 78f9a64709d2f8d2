// What a host's entities are to a connection over time, on the in-process pair: roots
// the host keeps are mounted again by a new connection, an owned child that was handed
// over can be referenced at once, and a child removed from its owner leaves the
// connection.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <Stage/AttrLog/AgentConfig.h>
#include <Vek/Channel/Endpoint.h>

#include "Harness.h"

namespace {

using namespace StageE2e;
using Vek::NboAttrLog::LocalEndpoint;

// One connection: the source end and the mirror end, driven until neither owes output.
struct Link {
  Ptr<LocalEndpoint> source;
  Ptr<LocalEndpoint> mirror;
  Loop loop;

  Link() {
    std::tie(source, mirror) = LocalEndpoint::pair("mirror", "source");
    loop.endpoints = {source, mirror};
  }
  void settle() {
    ASSERT_TRUE(loop.runUntil([&] { return !source->wantsWrite() && !mirror->wantsWrite(); }));
    for (int i = 0; i < 3; ++i) loop.pass();
    EXPECT_EQ(loop.failures, std::vector<std::string>{});
  }
};

Ptr<Vek::Entity::VekNboAttrLogSa> announce(const Ptr<Vek::Entity>& e, const Link& l) {
  Ptr<Vek::Entity::VekNboAttrLogSa> sa =
      e->vekNboAttrLogSaIs(liveFlags, 1, l.source->out(), nullptr);
  sa->doSerializeOrphan();
  return sa;
}

std::vector<std::string> enabledKeys(const Stage::Config& c) {
  std::vector<std::string> keys;
  for (auto it = c.enabled().begin(); it != c.enabled().end(); ++it)
    keys.push_back(it->fwkKey().string());
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(KeptRootTest, ANewConnectionMountsTheKeptRootAndDeletesItsStaleEntries) {
  Ptr<Stage::Config> source = Stage::configFactory("config");
  source->enabledIs("a", true);
  source->enabledIs("b", false);
  Host host;
  {
    Link first;
    host.serve(*first.mirror);
    announce(source, first);
    first.settle();
    host.release(*first.mirror);
    source->vekNboAttrLogSaDel(first.source->out());
  }
  ASSERT_EQ(host.roots.size(), 1u);
  const Ptr<Vek::Entity> kept = host.roots[0];
  source->enabledDel("a");
  source->enabledIs("c", true);

  Link second;
  host.serve(*second.mirror);
  EXPECT_EQ(second.mirror->demuxer()->keptRoots(), 1u);
  announce(source, second);
  // Another root of the same type is made anew.
  Ptr<Stage::Config> other = Stage::configFactory("other");
  announce(other, second);
  second.settle();

  ASSERT_EQ(host.roots.size(), 2u);
  EXPECT_EQ(host.roots[0], kept) << "the kept root was made anew";
  EXPECT_EQ(host.roots[1]->name().string(), "other");
  EXPECT_EQ(second.mirror->demuxer()->rootsMounted(), 2u);
  const auto& mirrored = static_cast<const Stage::Config&>(*kept);
  EXPECT_EQ(enabledKeys(mirrored), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(treeText(*kept), treeText(*source));
  host.release(*second.mirror);
  EXPECT_EQ(second.mirror->demuxer()->keptRoots(), 0u);
  source->vekNboAttrLogSaDel(second.source->out());
  other->vekNboAttrLogSaDel(second.source->out());
}

TEST(KeptRootTest, AClosedDemultiplexerLetsItsKeptRootsGo) {
  Ptr<Stage::Config> c = Stage::configFactory("config");
  Ptr<Vek::NboAttrLog::Demuxer> d;
  {
    Link l;
    d = l.mirror->demuxer();
    d->keptRootIs(c);
    d->keptRootIs(c);
    EXPECT_EQ(d->keptRoots(), 1u);
    EXPECT_EQ(d->keptRoot(c->fwkType(), "config"), Ptr<Vek::Entity>(c));
    EXPECT_EQ(d->keptRoot(c->fwkType(), "other"), Ptr<Vek::Entity>());
    EXPECT_THROW(d->keptRootIs(nullptr), Vek::RangeException);
  }
  EXPECT_EQ(d->state(), Vek::NboAttrLog::Demuxer::closed);
  EXPECT_EQ(d->keptRoots(), 0u);
  d->keptRootIs(c);  // a closed demultiplexer keeps nothing
  EXPECT_EQ(d->keptRoots(), 0u);
}

// A root announced on a link whose mirror end a host serves; let go again at the end.
struct ServedRoot {
  Ptr<Vek::Entity> root;
  Link l;
  Host host;

  explicit ServedRoot(Ptr<Vek::Entity> r) : root(std::move(r)) {
    host.serve(*l.mirror);
    announce(root, l);
  }
  ~ServedRoot() {
    host.release(*l.mirror);
    root->vekNboAttrLogSaDel(l.source->out());
  }
  ServedRoot(const ServedRoot&) = delete;
  ServedRoot& operator=(const ServedRoot&) = delete;
};

// A child made while the connection is live is announced by its owner; a reference to
// it then goes out at once, with nothing left owed.
TEST(OwnedChildTest, AHandedOverChildIsReferencedAtOnce) {
  Ptr<Stage::Status> status = Stage::statusFactory("status");
  ServedRoot served(status);
  Link& l = served.l;
  l.settle();
  Ptr<Stage::StageStatus> stage = status->stageIs("s1");
  Ptr<Stage::InstanceStatus> inst = status->instStatusIs("i0");
  inst->activeStageIs(stage);
  l.settle();
  EXPECT_EQ(l.source->demuxer()->flowsOwed(), 0u);
  ASSERT_EQ(served.host.roots.size(), 1u);
  EXPECT_EQ(treeText(*served.host.roots[0]), treeText(*status));
}

// A deleted child's adapter goes with it: its id is released on both ends, and a change
// made to the deleted child later sends nothing.
TEST(OwnedChildTest, ADeletedChildLeavesTheConnection) {
  Ptr<Stage::AgentConfig> agent = Stage::agentConfigFactory("agent");
  ServedRoot served(agent);
  Link& l = served.l;
  Ptr<Stage::EventConfig> event = agent->eventIs("e1", "agentA");
  l.settle();
  const Vek::EntityId id =
      event->vekNboAttrLogSa(Ptr<const Vek::NboAttrLog::Out>(l.source->out()))->entityId();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(l.mirror->demuxer()->entity(id));

  agent->eventDel("e1");
  l.settle();
  EXPECT_FALSE(l.source->demuxer()->entity(id));
  EXPECT_FALSE(l.mirror->demuxer()->entity(id));
  EXPECT_FALSE(event->vekNboAttrLogSa(Ptr<const Vek::NboAttrLog::Out>(l.source->out())));
  const std::uint64_t sent = l.source->out()->messagesSent();
  event->timeoutIs(7.0);
  l.settle();
  EXPECT_EQ(l.source->out()->messagesSent(), sent);
  EXPECT_EQ(treeText(*served.host.roots[0]), treeText(*agent));
}

}  // namespace
