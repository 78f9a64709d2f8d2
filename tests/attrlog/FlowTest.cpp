// The gates of an outbound change, the choice between writing now and owing it, the
// flow's dirty word and dirty-key maps, and chunked texts.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AttrLogTestSupport.h"

namespace AttrLogTest {
namespace {

using Stage::Config;
using Sa = Vek::Entity::VekNboAttrLogSa;
using Vek::NboAttrLog::Demuxer;

// This is a mask for the flow's dirty word. The same number means other things elsewhere here:
// 0x10 in the adapter's flags is the apply flag, and 0x10 in vekDataBits() marks a forward
// reference.
constexpr std::uint32_t stageTimeoutIsFatalBit = 0x10;  // bit 4 of Config's dirty word

// One row of the gate table: how the adapter and output are set before one change.
struct GateRow {
  // Becomes the suffix of the generated test name, so it must be unique within a table and hold
  // only letters, digits or underscores.
  std::string name;
  Flags flags;
  std::size_t freeBytes;
  // What the output replies when an adapter in immediate mode asks whether it may write now.
  // FlowControlledWithoutRoomOwes has true here and still owes, so a yes does not override flow
  // control.
  bool immediateAnswer;
  bool applying;  // 0x10 held through the change
  bool resuming;  // 0x400000 held through the change
  // Expected: messages written, the attribute owed, a flow standing at the attribute.
  std::size_t messages;
  // Looked up as a dirty bit by the scalar test and as a dirty key by the entry test.
  bool owed;
  // False means "not checked", not "no flow": ImmediateNoOwes owes the attribute, so it has a
  // flow, but its position is left open.
  bool flowAtAttribute;
};

// Four whole messages of 32768 bytes, which is 131072 and well above the 49152 that a new chunked
// text needs before it starts.
constexpr std::size_t room = 4 * 32768;

// The rows of a scalar and a keyed entry alike.
std::vector<GateRow> sharedGates() {
  // Read a row in field order: FlowControlledWithoutRoomOwes has 0 free bytes, a yes answer and
  // neither anchor, and expects 0 messages, an owed attribute and a flow standing at it.
  return {
      {"FlowControlledWithRoomWrites", live, room, true, false, false, 1, false, false},
      {"FlowControlledWithoutRoomOwes", live, 0, true, false, false, 0, true, true},
      {"AlwaysDeferOwesDespiteRoom", live | 0x8000000u, room, true, false, false, 0, true, true},
      {"ResumingWritesWithoutRoom", live, 0, true, false, true, 1, false, false},
      {"ImmediateYesWrites", immediate, room, true, false, false, 1, false, false},
      {"ImmediateNoOwes", immediate, room, false, false, false, 0, true, false},
      {"ApplyingSendsNothing", live, room, true, true, false, 0, false, false},
      {"OutputOffSendsNothing", 0x100000u, room, true, false, false, 0, false, false},
  };
}

// These two extra rows are run for the scalar alone. Both expect no message and no debt, so the
// change is dropped for this adapter, not postponed.
std::vector<GateRow> scalarGates() {
  std::vector<GateRow> rows = sharedGates();
  rows.push_back(
      {"ChildResyncSendsNothing", live | 0x20u, room, true, false, false, 0, false, false});
  rows.push_back({"SilentSendsNothing", live | 0x100u, room, true, false, false, 0, false, false});
  return rows;
}

class ScalarGateTest : public ::testing::TestWithParam<GateRow> {};

// Makes `change` to e mounted on c under the row's flags, room and immediate
// answer, inside the row's anchors; checks the apply flag and the messages written.
template <class Change>
Ptr<Config::VekNboAttrLogSa> gatedChange(Connection& c, Config& e, const GateRow& g,
                                         Change change) {
  // The order matters: the adapter is mounted first, then room and answer are set, and forget()
  // comes last, so that the counts checked later cover the change alone.
  auto sa = c.mount(e, g.flags);
  c.out->freeBytesIs(g.freeBytes);
  c.out->immediateAnswerIs(g.immediateAnswer);
  c.forget();
  {
    // Built empty and pointed at the adapter only in rows that ask for it, so one scope serves
    // both kinds of row.
    Sa::IsActiveAnchor apply;
    if (g.applying) apply.telIs(sa.ptr());
    // The optional delays construction, because this anchor takes its adapter in the constructor
    // and most rows must run without it.
    std::optional<Sa::HandlingScheduledFlowOutAnchor> resume;
    if (g.resuming) resume.emplace(sa.ptr(), true);
    change(e);
    // Checked while the anchors still stand. After the scope, a clear flag could be the work of
    // the anchor's destructor and would say nothing about the hook.
    EXPECT_FALSE(sa->flag(0x10)) << "every way out clears the apply flag";
  }
  EXPECT_EQ(c.out->messages(), g.messages);
  return sa;
}

TEST_P(ScalarGateTest, DecidesWriteOrDebt) {
  const GateRow& g = GetParam();
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = gatedChange(c, *e, g, [](Config& cfg) { cfg.stageTimeoutIsFatalIs(true); });
  auto f = sa->flowOut();
  // A missing flow counts as "not owed", so this one comparison covers both rows without a flow
  // and rows whose flow lacks the bit.
  EXPECT_EQ(f && f->vekDirtyBitSet0().bit(stageTimeoutIsFatalBit), g.owed);
  if (g.flowAtAttribute) {
    ASSERT_TRUE(f);
    EXPECT_EQ(f->attrId(), 261);
  }
  // Rows with 0x100000 set are under flow control or have output off, so no question to the output
  // is required of them. The others must have asked exactly once, about 261, with false because
  // these rows have room.
  if (!(g.flags & 0x100000u) && !g.applying) {
    ASSERT_EQ(c.out->immediateCalls().size(), 1u);
    EXPECT_EQ(c.out->immediateCalls()[0], (VekTest::RecordingOut::ImmediateCall{261, false}));
  }
}

INSTANTIATE_TEST_SUITE_P(Gates, ScalarGateTest, ::testing::ValuesIn(scalarGates()),
                         [](const ::testing::TestParamInfo<GateRow>& i) { return i.param.name; });

// A keyed entry's immediate mode also needs room.
std::vector<GateRow> entryGates() {
  // The added row has a yes answer but 0 free bytes and expects a debt. A scalar in the same
  // position is written, as ImmediateModeAsksWithTheOutputsRoom shows.
  std::vector<GateRow> rows = sharedGates();
  rows.push_back({"ImmediateYesWithoutRoomOwes", immediate, 0, true, false, false, 0, true, false});
  return rows;
}

class EntryGateTest : public ::testing::TestWithParam<GateRow> {};

TEST_P(EntryGateTest, DecidesWriteOrOwedKey) {
  const GateRow& g = GetParam();
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = gatedChange(c, *e, g, [](Config& cfg) { cfg.enabledIs("k", true); });
  auto f = sa->flowOut();
  // The lookup is compared with nullptr, so it tests whether the key is present and not the bool
  // stored with it.
  EXPECT_EQ(f && f->vekIsEnabledDirty()[Vek::String8("k")] != nullptr, g.owed);
  if (g.flowAtAttribute) {
    ASSERT_TRUE(f);
    EXPECT_EQ(f->attrId(), 262);
  }
}

INSTANTIATE_TEST_SUITE_P(Gates, EntryGateTest, ::testing::ValuesIn(entryGates()),
                         [](const ::testing::TestParamInfo<GateRow>& i) { return i.param.name; });

TEST(GateTest, SyncModePassingChangesNothingNotEvenTheApplyFlag) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  c.forget();
  // Both anchors live to the end of the test, so the flag below is read while they hold. Outside
  // sync mode the hook would have cleared it, as gatedChange checks.
  Sa::IsActiveAnchor apply(sa.ptr());
  Sa::SyncModeAnchor sync(sa.ptr());
  // One change for each kind of hook follows: a scalar, a keyed entry and a chunked text. Each
  // must return before touching the flag, the output or a flow.
  e->stageTimeoutIsFatalIs(true);
  e->enabledIs("a", true);
  e->stageClassIs("x");
  EXPECT_TRUE(sa->flag(0x10));
  EXPECT_EQ(c.out->messages(), 0u);
  EXPECT_FALSE(sa->flowOut());
}

TEST(GateTest, ImmediateModeAsksWithTheOutputsRoom) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e, immediate);
  c.out->freeBytesIs(0);
  c.forget();
  e->stageTimeoutIsFatalIs(true);  // a scalar asks (id, no room)
  e->enabledIs("a", true);         // an entry asks (id, false) and needs room
  // With 0 free bytes the scalar passes true as its second value, while the entry passes false
  // whatever the room is and checks the room itself.
  const std::vector<VekTest::RecordingOut::ImmediateCall> calls = {{261, true}, {262, false}};
  EXPECT_EQ(c.out->immediateCalls(), calls);
  // The one message is the scalar's; the entry was stopped by its own room check and shows up as
  // the one dirty key.
  EXPECT_EQ(c.out->messages(), 1u);
  EXPECT_EQ(sa->flowOut()->vekIsEnabledDirty().members(), 1u);
}

TEST(GateTest, ReadOnlyAdapterReportsAndSendsNothing) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e, live | 0x4u);
  c.forget();
  e->stageTimeoutIsFatalIs(true);  // the notification loop catches the report
  // The refusal concerns sending alone: the entity keeps its new value although the adapter
  // reported an error.
  EXPECT_TRUE(e->stageTimeoutIsFatal());
  EXPECT_EQ(c.out->messages(), 0u);
  sa->convertedToWritable(true);
  e->stageTimeoutIsFatalIs(false);
  // Exactly one message means that turning writable does not catch up on the refused change; just
  // the new one goes out.
  EXPECT_EQ(c.out->messages(), 1u);
}

// A local write on a read-only adapter is refused naming the attribute, of each kind of
// hook: a scalar, a collection entry and a chunked text.
TEST(GateTest, ReadOnlyWriteNamesTheAttribute) {
  struct Row {
    const char* attr;
    Vek::AttributeId id;
    bool keyed;
  };
  const Row rows[] = {
      {"globalStageCompletionTimeout", 264, false},
      {"enabled", 262, true},
      {"reloadCauseDesc", 266, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.attr);
    Connection c;
    Ptr<Config> e = Stage::configFactory("c");
    auto sa = c.mount(*e, live | 0x4u);
    c.forget();
    // The entity has no entry "k", so the refusal cannot depend on finding one.
    Vek::String8 key("k");
    try {
      // The hook is entered directly because a setter's notification loop would catch the
      // exception before it reached this test.
      sa->doNotification(r.id, r.keyed ? &key : nullptr);
      // Reached only when nothing was thrown. It records a failure without throwing, so the
      // remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const Vek::RangeException& x) {
      EXPECT_NE(std::string(x.what()).find(r.attr), std::string::npos) << x.what();
    }
    EXPECT_EQ(c.out->messages(), 0u);
  }
}

TEST(GateTest, WithoutOutputNothingIsWrittenOrOwed) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  // Takes the output away from a mounted adapter. Unlike a lack of room, this leaves no flow
  // behind, so nothing is remembered for later.
  sa->doRemountSelf(nullptr);
  c.forget();
  e->stageTimeoutIsFatalIs(true);
  e->enabledIs("a", true);
  EXPECT_EQ(c.out->messages(), 0u);
  EXPECT_FALSE(sa->flowOut());
}

// Sound forms of the debt.

TEST(DebtTest, ChangeMeetingItsOpenInboundFlowIsOwed) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  // The inbound flow must stand at 262, the attribute changed next. That alone turns a change that
  // would otherwise be written into an owed key.
  c.demux->flowInIs(sa->entityId())->aidIs(262);
  c.forget();
  e->enabledIs("a", true);
  EXPECT_EQ(c.out->messages(), 0u);
  ASSERT_TRUE(sa->flowOut());
  EXPECT_EQ(sa->flowOut()->vekIsEnabledDirty().members(), 1u);
}

TEST(DebtTest, FlowControlledWriteSettlesTheOwedBitAndKey) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  // Room stays at 0 for the whole test; the later writes go through because the resume anchor
  // lifts the room check, as in ResumingWritesWithoutRoom.
  c.out->freeBytesIs(0);
  e->stageTimeoutIsFatalIs(true);
  e->enabledIs("a", true);
  e->enabledIs("a", false);  // the same key owed once
  auto f = sa->flowOut();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->vekDirtyBitSet0().bit(stageTimeoutIsFatalBit));
  EXPECT_EQ(f->vekIsEnabledDirty().members(), 1u);
  EXPECT_TRUE(f->hasDirtyAttributes());
  {
    Sa::HandlingScheduledFlowOutAnchor resume(sa.ptr(), true);
    // The hooks are called by hand in place of a scheduled flow. Each one writes its attribute and
    // then settles its own debt: the bit for the scalar, the key for the entry.
    sa->onStageTimeoutIsFatal();
    sa->onEnabled("a");
  }
  EXPECT_FALSE(f->vekDirtyBitSet0().bit(stageTimeoutIsFatalBit));
  EXPECT_EQ(f->vekIsEnabledDirty().members(), 0u);
  EXPECT_FALSE(f->hasDirtyAttributes());
}

TEST(DebtTest, ImmediateWriteThatThrowsKeepsTheDebt) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e, immediate);
  // A no creates the two debts. The answer is then switched to yes so that the next calls get as
  // far as the writer and fail there.
  c.out->immediateAnswerIs(false);
  e->stageTimeoutIsFatalIs(true);
  e->enabledIs("a", true);
  auto f = sa->flowOut();
  // Makes sure the debt exists before the failing writes, so that the checks after them prove it
  // was kept.
  ASSERT_TRUE(f && f->vekDirtyBitSet0().bit(stageTimeoutIsFatalBit));
  c.out->immediateAnswerIs(true);
  c.out->maxMessageSizeIs(4);  // no message fits: the writer throws
  EXPECT_ANY_THROW(sa->onStageTimeoutIsFatal());
  EXPECT_ANY_THROW(sa->onEnabled("a"));
  // A debt may be cleared only after its write has succeeded. Clearing it first would lose the
  // change when the writer throws.
  EXPECT_TRUE(f->vekDirtyBitSet0().bit(stageTimeoutIsFatalBit));
  EXPECT_EQ(f->vekIsEnabledDirty().members(), 1u);
  EXPECT_FALSE(sa->flag(0x10));
}

TEST(DebtTest, ImmediateModeWithoutFlowIsAnInternalFault) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  sa->vek_bitSetIs(sa->flags() & ~0x100000u);  // immediate mode with no flow given
  c.forget();
  EXPECT_THROW(sa->onStageTimeoutIsFatal(), Vek::InternalException);
  EXPECT_EQ(c.out->messages(), 0u);
}

TEST(DebtTest, ReferenceWithoutIdYetIsOwedWithTheForwardReferenceBit) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  c.forget();
  // The directory is not mounted on this connection, so it has no id that could be written. The
  // output has room; the missing id is the reason for the debt.
  e->agentDirIs(Vek::dirFactory("d"));
  EXPECT_EQ(c.out->messages(), 0u);
  auto f = sa->flowOut();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->vekDirtyBitSet0().vekIsAgentDirDirty());
  // Masked because other data bits may be set as well.
  EXPECT_EQ(f->vekDataBits() & 0x10, 0x10);
  EXPECT_EQ(f->attrId(), 260);
}

TEST(DebtTest, ReferenceEntryWithoutIdYetOwesTheKey) {
  Connection c;
  Ptr<Stage::StageStatus> s = Stage::statusFactory("st")->stageIs("sg");
  auto sa = c.mount(*s);
  c.forget();
  s->eventIs(Stage::agentConfigFactory("a")->eventIs("e", "ag"));
  EXPECT_EQ(c.out->messages(), 0u);
  auto f = sa->flowOut();
  ASSERT_TRUE(f);
  // The owed key is "ag", the second argument of the inner eventIs, and not the name "e".
  EXPECT_TRUE(f->vekIsEventDirty()[Vek::String8("ag")]);
  EXPECT_EQ(f->vekDataBits() & 0x10, 0x10);
}

TEST(DebtTest, DeferredOwnedChildMakesNoAdapter) {
  Connection c;
  Ptr<Stage::Status> s = Stage::statusFactory("st");
  auto sa = c.mount(*s);
  c.out->freeBytesIs(0);
  Ptr<Stage::InstanceStatus> i = s->instStatusIs("i");
  // The child exists in its owner but has no adapter for this output: a postponed entry leaves
  // nothing but its key in the dirty map.
  EXPECT_FALSE(i->vekNboAttrLogSa(Ptr<const Vek::NboAttrLog::Out>(c.out)));
  EXPECT_EQ(sa->flowOut()->vekIsInstStatusDirty().members(), 1u);
}

TEST(DebtTest, LogEntryOwesTheQueueBit) {
  Connection c;
  Ptr<Stage::InstanceLog> l = Stage::instanceLogFactory("l");
  auto sa = c.mount(*l);
  c.out->freeBytesIs(0);
  l->logIs(3, Stage::LogEntry(1.0, "m"));
  auto f = sa->flowOut();
  ASSERT_TRUE(f);
  // The queue has a single dirty bit for the whole log, so the index 3 is not part of the debt.
  EXPECT_TRUE(f->vekDirtyBitSet0().vekIsLogDirty());
  EXPECT_EQ(f->attrId(), 259);
}

// The dirty word a flow starts with.

struct StartRow {
  std::string name;
  // A factory and not an entity, so each row gets a fresh object without an adapter or flow from
  // another row.
  std::function<Ptr<Vek::Entity>()> make;
  // Attributes from this id onward are owed. 0 owes everything, while 0x7fffffff lies beyond every
  // id and owes nothing.
  Vek::AttributeId start;
  // The raw word mixes two senses: an ordinary attribute's bit is set when it is owed, but a
  // collection's synced bit is clear when it is owed.
  std::uint32_t word;
  // Not the same as a nonzero word: 0x60 is Config with both collections synced and nothing owed.
  bool dirty;
};

TEST(FlowOutTest, StartAttributeDecidesTheInitialDebt) {
  auto config = [] { return Ptr<Vek::Entity>(Stage::configFactory("c")); };
  auto event = [] { return Ptr<Vek::Entity>(Stage::agentConfigFactory("a")->eventIs("e", "g")); };
  auto log = [] { return Ptr<Vek::Entity>(Stage::instanceLogFactory("l")); };
  auto fatal = [] { return Ptr<Vek::Entity>(Stage::fatalErrorFactory("f")); };
  // For Config, 0x39f has both synced bits (0x60) clear and the rest set; starting at 262 drops
  // the low five bits, 0x1f, and gives 0x380. For EventConfig, 0x0e holds the three synced bits,
  // so starting at 264 gives 0xfe: the collections count as synced and 0xf0 is still owed.
  const std::vector<StartRow> rows = {
      {"ConfigOwesNothing", config, 0x7fffffff, 0x60, false},
      {"ConfigOwesAll", config, 0, 0x39f, true},
      {"ConfigFrom262", config, 262, 0x380, true},
      {"ConfigNegativeOwesNothing", config, -1, 0x60, false},
      {"EventConfigOwesAll", event, 0, 0xf1, true},
      {"EventConfigOwesNothing", event, 0x7fffffff, 0x0e, false},
      {"EventConfigFrom7", event, 7, 0xf0, true},
      {"EventConfigFrom264", event, 264, 0xfe, true},
      {"InstanceLogOwesAll", log, 0, 0x7, true},
      {"InstanceLogOwesNothing", log, 0x7fffffff, 0x0, false},
      {"FatalErrorOwesAll", fatal, 0, 0xf, true},
  };
  Connection c;
  for (const StartRow& r : rows) {
    Ptr<Vek::Entity> e = r.make();
    auto sa = e->vekNboAttrLogSaIs(live, 1, c.out, nullptr);
    Ptr<Vek::NboAttrLog::FlowOut> f = sa->flowOutIs(c.out, Vek::ConnectDesc(), false, r.start);
    // Each entity type has its own FlowOut class with its own dirty word, so the matching cast
    // picks the reader. A row with another entity type needs its own cast here, or the word stays
    // 0.
    std::uint32_t word = 0;
    if (auto* x = dynamic_cast<Config::VekNboAttrLogSa::FlowOut*>(f.ptr()))
      word = x->vekDirtyBitSet0().word;
    if (auto* x = dynamic_cast<Stage::EventConfig::VekNboAttrLogSa::FlowOut*>(f.ptr()))
      word = x->vekDirtyBitSet0().word;
    if (auto* x = dynamic_cast<Stage::InstanceLog::VekNboAttrLogSa::FlowOut*>(f.ptr()))
      word = x->vekDirtyBitSet0().word;
    if (auto* x = dynamic_cast<Stage::FatalError::VekNboAttrLogSa::FlowOut*>(f.ptr()))
      word = x->vekDirtyBitSet0().word;
    EXPECT_EQ(word, r.word) << r.name;
    EXPECT_EQ(f->hasDirtyAttributes(), r.dirty) << r.name;
  }
}

TEST(FlowOutTest, DirtyKeyMapsAndBitSetters) {
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  auto sa = c.mount(*e);
  // Starting at 0x7fffffff gives a flow without debts, so each change seen below comes from the
  // calls in this test.
  auto f = Vek::ptr_cast<Config::VekNboAttrLogSa::FlowOut>(
      sa->flowOutIs(c.out, Vek::ConnectDesc(), false, 0x7fffffff));
  EXPECT_FALSE(f->hasDirtyAttributes());
  f->vekIsEnabledDirtyIs("k", false);  // an entry of any value is owed
  EXPECT_TRUE(f->hasDirtyAttributes());
  const std::uint32_t mods = f->vekIsEnabledDirty().modifications();
  f->vekIsEnabledDirtyIs("k", true);  // updated in place
  EXPECT_EQ(f->vekIsEnabledDirty().members(), 1u);
  // Replacing the bool of a key already in the map is not counted as a modification of the map.
  EXPECT_EQ(f->vekIsEnabledDirty().modifications(), mods);
  // The result is the bool that was stored, true since the second call, and not a sign that a key
  // was found. Use members() to tell a removed false from an absent key.
  EXPECT_TRUE(f->vekIsEnabledDirtyDel("k"));
  EXPECT_FALSE(f->vekIsEnabledDirtyDel("absent"));
  EXPECT_FALSE(f->hasDirtyAttributes());
  f->vekDirtyBitSet0().vekSuspendedHasSyncedIs(false);  // an unsynced collection is owed
  // The flow began with 0x60; clearing the suspended collection's 0x40 leaves 0x20. The text's bit
  // 0x200 then makes it 0x220.
  EXPECT_EQ(f->vekDirtyBitSet0().word, 0x20u);
  EXPECT_TRUE(f->hasDirtyAttributes());
  f->vekDirtyBitSet0().vekIsReloadCauseDescDirtyIs(true);
  EXPECT_EQ(f->vekDirtyBitSet0().word, 0x220u);
}

// The two removals of a dirty-key map give the removed entry's bool, false when nothing
// was removed; the iterator form leaves the iterator where it stood. `a` and `b` are two
// keys of the map (for a StageInfo map two keys of one map hash).
template <class Key, class Is, class Del, class DelAt, class Iter, class Members>
void checkDirtyRemovals(const Key& a, const Key& b, Is&& is, Del&& del, DelAt&& delAt, Iter&& iter,
                        Members&& members) {
  // The two keys get different bools so that a removal returning the wrong entry's value is
  // noticed. The map must be empty at the start, because the member counts are absolute.
  is(a, true);
  is(b, false);
  EXPECT_EQ(members(), 2u);
  // A default key is not in the map. It gives false just as b does below, so only the member count
  // tells the two apart.
  EXPECT_FALSE(del(Key()));
  EXPECT_EQ(members(), 2u);
  EXPECT_FALSE(del(b));  // b's own bool, and b is gone
  EXPECT_EQ(members(), 1u);
  // b is gone, so a fresh iterator must stand at a.
  auto it = iter();
  ASSERT_TRUE(it.ptr());
  EXPECT_TRUE(it->key() == a);
  EXPECT_TRUE(delAt(it));
  EXPECT_EQ(members(), 0u);
  EXPECT_TRUE(it.ptr() && it->key() == a);  // not advanced
  EXPECT_FALSE(delAt(it));                  // its entry is no longer in the map
  // Taken from the emptied map, so it has no entry at all, unlike the iterator above, which still
  // shows its removed one.
  auto end = iter();
  EXPECT_FALSE(delAt(end));
  is(a, true);
  EXPECT_TRUE(del(a));
  EXPECT_FALSE(del(a));
  EXPECT_EQ(members(), 0u);
}

template <class T>
Ptr<typename T::VekNboAttrLogSa::FlowOut> flowOf(Connection& c, T& e) {
  // The cast gives the entity's own flow type, which carries the dirty-key maps; the general
  // FlowOut does not name them. The start attribute leaves every map empty.
  return Vek::ptr_cast<typename T::VekNboAttrLogSa::FlowOut>(
      c.mount(e)->flowOutIs(c.out, Vek::ConnectDesc(), false, 0x7fffffff));
}

struct DirtyMapRow {
  std::string name;
  // Hides the flow and key types, which differ from row to row, so that rows for String8, Name and
  // StageInfo keys fit in one vector.
  std::function<void(Connection&)> check;
};

// One row per dirty-key map: the entity, the map's name part and two keys.
#define DIRTY_MAP_ROW(T, X, make, a, b)                                                       \
  DirtyMapRow {                                                                               \
#T "." #X, [=](Connection& c) {                                                             \
      Ptr<Stage::T> e = make;                                                                  \
      auto f = flowOf(c, *e);                                                                  \
      checkDirtyRemovals(                                                                      \
          a, b, [&](const auto& k, bool v) { f->vekIs##X##DirtyIs(k, v); },                    \
          [&](const auto& k) { return f->vekIs##X##DirtyDel(k); },                             \
          [&](auto& it) { return f->vekIs##X##DirtyDel(it); },                                 \
          [&] { return f->vekIs##X##DirtyIterator(); },                                        \
          [&] { return f->vekIs##X##Dirty().members(); });                                     \
    } \
  }

TEST(FlowOutTest, DirtyKeyRemovalsGiveTheRemovedBoolInEveryMap) {
  using Vek::Name;
  using Vek::String8;
  const String8 s1("k1"), s2("k2");
  const Name n1("n1"), n2("n2");
  const auto event = [] { return Stage::agentConfigFactory("a")->eventIs("e", "g"); };
  const auto inst = [] { return Stage::statusFactory("st")->instStatusIs("i"); };
  // The macro pastes the `make` expression into the row's lambda, so the entity is built when the
  // row runs and not when the table is filled.
  const std::vector<DirtyMapRow> rows = {
      DIRTY_MAP_ROW(EventConfig, Complete, event(), s1, s2),
      DIRTY_MAP_ROW(EventConfig, Error, event(), s1, s2),
      DIRTY_MAP_ROW(EventConfig, Dependency, event(), s1, s2),
      DIRTY_MAP_ROW(AgentConfig, Event, Stage::agentConfigFactory("a"), n1, n2),
      DIRTY_MAP_ROW(Config, Enabled, Stage::configFactory("c"), s1, s2),
      DIRTY_MAP_ROW(Config, Suspended, Stage::configFactory("c"), s1, s2),
      DIRTY_MAP_ROW(StageStatus, Dependency, Stage::stageStatusFactory("s"), s1, s2),
      DIRTY_MAP_ROW(StageStatus, Event, Stage::stageStatusFactory("s"), s1, s2),
      DIRTY_MAP_ROW(Progress, Stage, Stage::progressFactory("p"), s1, s2),
      DIRTY_MAP_ROW(ProgressDir, Progress, Stage::progressDirFactory("pd"), n1, n2),
      DIRTY_MAP_ROW(Log, InstanceLog, Stage::logFactory("l"), n1, n2),
      DIRTY_MAP_ROW(InstanceStatus, ActiveStage, inst(), n1, n2),
      DIRTY_MAP_ROW(Status, Stage, Stage::statusFactory("st"), n1, n2),
      DIRTY_MAP_ROW(Status, InstStatus, Stage::statusFactory("st"), n1, n2),
      // Swapped fields: one map hash, two keys.
      DIRTY_MAP_ROW(StageGlobalConfig, DoNotStartStage, Stage::stageGlobalConfigFactory("g"),
                    Stage::StageInfo("x", "y"), Stage::StageInfo("y", "x")),
  };
  for (const DirtyMapRow& r : rows) {
    SCOPED_TRACE(r.name);
    // A new connection for each row keeps adapters and flows of earlier rows out of the check.
    Connection c;
    r.check(c);
  }
}

#undef DIRTY_MAP_ROW

// Chunked texts.

class ChunkedTest : public ::testing::Test {
 protected:
  Connection c;
  Ptr<Config> e = Stage::configFactory("c");
  // Declared last because its initializer uses both c and e, and members are initialized in order
  // of declaration.
  Ptr<Config::VekNboAttrLogSa> sa = c.mount(*e);
  static constexpr std::uint32_t stageClassBit = 0x2;

  // More than one message of 32768 bytes but less than two, so the text goes out in exactly two
  // chunks.
  std::string longText() const { return std::string(40000, 'x'); }
};

TEST_F(ChunkedTest, NewTextNeedsOneAndAHalfMessagesOfRoom) {
  // One and a half times 32768 is 49152. This value is just enough, and 49151 below is the largest
  // that is refused.
  c.out->freeBytesIs(49152);
  c.forget();
  e->stageClassIs("short");
  EXPECT_EQ(c.out->messages(), 1u);
  EXPECT_FALSE(sa->flowOut());

  c.out->freeBytesIs(49151);
  c.forget();
  // The hook is run again for the same text. False means the text is not finished: it is now owed,
  // with a cursor saved at position 0 because no chunk went out.
  EXPECT_FALSE(sa->vekHandleStageClassSerialize());
  EXPECT_EQ(c.out->messages(), 0u);
  auto f = sa->flowOut();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->attrId(), 258);
  EXPECT_TRUE(f->vekDirtyBitSet0().bit(stageClassBit));
  EXPECT_EQ(f->outstandingKeys(), 1u);
  ASSERT_TRUE(f->valueIter());
  EXPECT_EQ(f->valueIter()->position, 0u);
  EXPECT_EQ(f->valueIterAttrId(), 258);
}

TEST_F(ChunkedTest, LongTextSendsOneChunkThenResumesWhileAWholeMessageFits) {
  c.forget();
  e->stageClassIs(Vek::String8(longText()));
  EXPECT_EQ(c.out->messages(), 1u);
  auto f = sa->flowOut();
  ASSERT_TRUE(f && f->valueIter());
  // Kept to show that the refused resume below leaves the cursor where it was.
  const std::size_t sent = f->valueIter()->position;
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, longText().size());

  c.out->freeBytesIs(32767);  // less than one whole message: the resume stops
  {
    Sa::HandlingScheduledFlowOutAnchor resume(sa.ptr(), true);
    EXPECT_FALSE(sa->vekHandleStageClassSerialize());
  }
  EXPECT_EQ(c.out->messages(), 1u);
  ASSERT_TRUE(f->valueIter());
  EXPECT_EQ(f->valueIter()->position, sent);

  // A resumed text needs one whole message, not the one and a half that a new text needs.
  c.out->freeBytesIs(32768);
  {
    Sa::HandlingScheduledFlowOutAnchor resume(sa.ptr(), true);
    EXPECT_TRUE(sa->vekHandleStageClassSerialize());
  }
  EXPECT_EQ(c.out->messages(), 2u);
  EXPECT_FALSE(f->valueIter());
  EXPECT_FALSE(f->vekDirtyBitSet0().bit(stageClassBit));
  // The slice is the third item of the message. Only its two ends are compared, because the chunk
  // size decides how many letters lie between them.
  EXPECT_EQ(c.out->messageTexts(1).at(2).substr(0, 7), "slice \"");
  EXPECT_EQ(c.out->messageTexts(1).at(2).substr(c.out->messageTexts(1).at(2).size() - 4), "last");
}

TEST_F(ChunkedTest, TextChangedInTransitIsSentAgainAfterItsEnd) {
  e->stageClassIs(Vek::String8(longText()));
  e->stageClassIs("new");  // the earlier value is in transit: only owed
  c.forget();
  {
    Sa::HandlingScheduledFlowOutAnchor resume(sa.ptr(), true);
    // One call does both steps: it sends the rest of the old text, finds the attribute still owed,
    // and sends "new" from its start.
    EXPECT_TRUE(sa->vekHandleStageClassSerialize());
  }
  ASSERT_EQ(c.out->messages(), 2u);
  EXPECT_EQ(c.out->messageTexts(1).at(2), "slice \"new\" last");
  EXPECT_FALSE(sa->flowOut()->hasDirtyAttributes());
}

TEST_F(ChunkedTest, CursorBelongsToItsAttribute) {
  // One byte short of what a new text needs, so "a" stops before its first chunk and its cursor
  // fills the flow's single slot.
  c.out->freeBytesIs(49151);
  e->stageClassIs("a");   // saved cursor of 258
  e->applicationIs("b");  // the slot is taken: 259 is only owed
  auto f = sa->flowOut();
  ASSERT_TRUE(f && f->valueIter());
  EXPECT_EQ(f->valueIterAttrId(), 258);
  EXPECT_TRUE(f->vekDirtyBitSet0().vekIsApplicationDirty());
  c.forget();
  c.out->freeBytesIs(room);
  {
    Sa::HandlingScheduledFlowOutAnchor resume(sa.ptr(), true);
    // There is room now, so the refusal comes from the occupied slot. Using 258's cursor here
    // would send text of stageClass under 259.
    EXPECT_FALSE(sa->vekHandleApplicationSerialize());  // not 258's cursor
    EXPECT_EQ(c.out->messages(), 0u);
    EXPECT_TRUE(sa->vekHandleStageClassSerialize());
    // Works now because finishing 258 released the slot.
    EXPECT_TRUE(sa->vekHandleApplicationSerialize());
  }
  ASSERT_EQ(c.out->messages(), 2u);
  EXPECT_EQ(c.out->messageTexts(0).at(0),
            "header {" + std::to_string(sa->entityId()) + ", 258, 1, 0, 0, 0}");
  EXPECT_EQ(c.out->messageTexts(1).at(2), "slice \"b\" last");
}

TEST_F(ChunkedTest, ImmediateModeWithFlowOnlyOwes) {
  Connection d;
  Ptr<Stage::FatalError> fe = Stage::fatalErrorFactory("f");
  // Uses its own connection, since the fixture's adapter is not mounted in immediate mode.
  auto fsa = d.mount(*fe, immediate);
  d.forget();
  EXPECT_FALSE(fsa->vekHandleRebootReasonSerialize());
  EXPECT_EQ(d.out->messages(), 0u);
  EXPECT_TRUE(fsa->flowOut()->vekDirtyBitSet0().vekIsRebootReasonDirty());
  EXPECT_EQ(d.out->immediateCalls().back(), (VekTest::RecordingOut::ImmediateCall{259, true}));
}

TEST_F(ChunkedTest, FreeResyncStateDropsOnlyTheCursorOfTheFlowsAttribute) {
  c.out->freeBytesIs(49151);
  e->stageClassIs("a");
  auto f = sa->flowOut();
  // Moves the flow away while the cursor still carries 258, so the two ids differ and the cursor
  // must survive.
  f->attrIdIs(262);
  sa->freeResyncState(f);
  EXPECT_TRUE(f->valueIter());
  f->attrIdIs(258);
  sa->freeResyncState(f);
  EXPECT_FALSE(f->valueIter());
}

// A walk's saved position goes when the flow stands at the walked collection and stays
// at any other attribute.
struct BookmarkRow {
  std::string what;
  std::function<Ptr<Vek::Entity>()> make;
  // The id of the collection or queue being walked, and an id of some other place the flow can
  // stand at.
  Vek::AttributeId walked, other;
  // Saves a position with the key type that the walked collection uses: String8, Name, StageInfo
  // or a queue index.
  std::function<void(Vek::NboAttrLog::FlowOut&)> save;
};

TEST(FlowOutTest, FreeResyncStateDropsTheBookmarkOfTheFlowsCollection) {
  const std::vector<BookmarkRow> rows = {
      {"Config enabled by String8", [] { return Ptr<Vek::Entity>(Stage::configFactory("c")); }, 262,
       264, [](auto& f) { f.vekFlowOutBookmarkEnq(Vek::String8("k")); }},
      {"AgentConfig event by Name", [] { return Ptr<Vek::Entity>(Stage::agentConfigFactory("a")); },
       259, 6, [](auto& f) { f.vekFlowOutBookmarkEnq(Vek::Name("n")); }},
      {"StageGlobalConfig by StageInfo",
       [] { return Ptr<Vek::Entity>(Stage::stageGlobalConfigFactory("g")); }, 258, 6,
       [](auto& f) { f.vekFlowOutBookmarkEnq(Stage::StageInfo("x", "y")); }},
      {"InstanceLog queue by index",
       [] { return Ptr<Vek::Entity>(Stage::instanceLogFactory("l")); }, 259, 258,
       [](auto& f) { f.vekFlowOutBookmarkEnq(7u); }},
  };
  for (const BookmarkRow& r : rows) {
    SCOPED_TRACE(r.what);
    Connection c;
    Ptr<Vek::Entity> e = r.make();
    auto sa = e->vekNboAttrLogSaIs(live, 1, c.out, nullptr);
    Ptr<Vek::NboAttrLog::FlowOut> f = sa->flowOutIs(c.out, Vek::ConnectDesc(), false, 0);
    // Placed at the collection before the position is saved, as it would be in a real walk.
    f->attrIdIs(r.walked);
    r.save(*f);
    f->attrIdIs(r.other);
    sa->freeResyncState(f);
    // The bookmark must outlast a call made at another attribute, or an interrupted walk would
    // lose its place.
    EXPECT_TRUE(f->hasBookmark());
    f->attrIdIs(r.walked);
    sa->freeResyncState(f);
    EXPECT_FALSE(f->hasBookmark());
    // A null flow must be accepted and do nothing.
    sa->freeResyncState(nullptr);
  }
}

}  // namespace
}  // namespace AttrLogTest
