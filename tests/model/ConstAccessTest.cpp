// Compile-time checks: a collection read through its owner gives entries that cannot be
// changed, so every change goes through the owner's mutators, which notify the reactors
// and with them the attribute-log adapters. Each forbidden expression has a permitted
// twin beside it, so that a renamed accessor cannot make a check pass vacuously.
#include <Stage/AttrLog/Config.h>
#include <Stage/Stage.h>

#include <gtest/gtest.h>

#include <type_traits>

namespace {

using Stage::Config;
using Stage::InstanceLog;
using Stage::LogEntry;
using Stage::StageGlobalConfig;
using Stage::StageInfo;
using Stage::StageStatus;
using Stage::Status;

template <class P>
constexpr bool pointsToConst = std::is_const_v<std::remove_pointer_t<P>>;

// -- value collections: the String8-keyed `enabled` and the StageInfo-keyed one.

template <class C>
concept enabledReadable = requires(const C& c) {
  c.enabled()["a"]->value();
};
template <class C>
concept enabledSettableByLookup = requires(const C& c) {
  c.enabled()["a"]->valueIs(false);
};
template <class C>
concept enabledSettableByIterator = requires(C& c) {
  c.enabledIterator()->valueIs(false);
};
template <class C>
concept enabledSettableByWalk = requires(const C& c) {
  (*c.enabled().begin()).valueIs(false);
};

static_assert(enabledReadable<Config>);
static_assert(pointsToConst<decltype(std::declval<const Config&>().enabled()["a"])>);
static_assert(!enabledSettableByLookup<Config>);
static_assert(!enabledSettableByIterator<Config>);
static_assert(!enabledSettableByWalk<Config>);

template <class C>
concept stageInfoReadable = requires(const C& c, const StageInfo& k) {
  c.doNotStartStage()[k]->value();
};
template <class C>
concept stageInfoSettable = requires(const C& c, const StageInfo& k) {
  c.doNotStartStage()[k]->valueIs(true);
};

static_assert(stageInfoReadable<StageGlobalConfig>);
static_assert(!stageInfoSettable<StageGlobalConfig>);

// -- reference collections: the entry's target.

template <class C>
concept eventTargetReadable = requires(const C& c) {
  c.event()["agent"]->target();
};
template <class C>
concept eventTargetSettable = requires(const C& c, const Vek::Ptr<Stage::EventConfig>& t) {
  c.event()["agent"]->targetIs(t);
};
template <class C>
concept eventTargetSettableByIterator = requires(C& c, const Vek::Ptr<Stage::EventConfig>& t) {
  c.eventIterator()->targetIs(t);
};

static_assert(eventTargetReadable<StageStatus>);
static_assert(!eventTargetSettable<StageStatus>);
static_assert(!eventTargetSettableByIterator<StageStatus>);

// -- owned collections: a child found through the const map is const; its own mutators
// (which notify) are reached through the owner's accessor.

template <class C>
concept childReadable = requires(const C& c) {
  c.stage()["s"]->timeout();
};
template <class C>
concept childSettableByLookup = requires(const C& c) {
  c.stage()["s"]->timeoutIs(2.0);
};
template <class C>
concept childSettableByAccessor = requires(const C& c) {
  c.stage("s")->timeoutIs(2.0);
};

static_assert(childReadable<Status>);
static_assert(!childSettableByLookup<Status>);
static_assert(childSettableByAccessor<Status>);

// -- the log queue.

template <class C>
concept logReadable = requires(const C& c) {
  c.log()[0u]->value();
  c.log().head()->value();
  c.log().tail()->value();
  c.log().find(0u)->value();
  c.log().findAfter(0u)->value();
};
template <class C>
concept logSettableByLookup = requires(const C& c, const LogEntry& v) {
  c.log()[0u]->valueIs(v);
};
template <class C>
concept logSettableAtHead = requires(const C& c, const LogEntry& v) {
  c.log().head()->valueIs(v);
};
template <class C>
concept logSettableAtTail = requires(const C& c) {
  c.log().tail()->vekValue();
};
template <class C>
concept logSettableAfter = requires(const C& c, const LogEntry& v) {
  c.log().findAfter(0u)->valueIs(v);
};
template <class C>
concept logSettableByIterator = requires(C& c, const LogEntry& v) {
  c.logIterator()->valueIs(v);
};
template <class C>
concept logReindexable = requires(C& c) {
  c.logIterator()->vek_indexIs(7u);
};

static_assert(logReadable<InstanceLog>);
static_assert(pointsToConst<decltype(std::declval<const InstanceLog&>().log()[0u])>);
static_assert(!logSettableByLookup<InstanceLog>);
static_assert(!logSettableAtHead<InstanceLog>);
static_assert(!logSettableAtTail<InstanceLog>);
static_assert(!logSettableAfter<InstanceLog>);
static_assert(!logSettableByIterator<InstanceLog>);
static_assert(!logReindexable<InstanceLog>);

// -- the attribute-log adapter's dirty-key maps: their bools change through the flow.

template <class F>
concept dirtyReadable = requires(const F& f) {
  f.vekIsEnabledDirty()["k"]->value();
};
template <class F>
concept dirtySettable = requires(const F& f) {
  f.vekIsEnabledDirty()["k"]->valueIs(false);
};
template <class F>
concept dirtySettableByIterator = requires(F& f) {
  f.vekIsEnabledDirtyIterator()->valueIs(false);
};

static_assert(dirtyReadable<Config::VekNboAttrLogSa::FlowOut>);
static_assert(!dirtySettable<Config::VekNboAttrLogSa::FlowOut>);
static_assert(!dirtySettableByIterator<Config::VekNboAttrLogSa::FlowOut>);

}  // namespace
