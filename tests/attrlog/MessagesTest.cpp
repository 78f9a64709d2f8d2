// Every outbound message of the model: one change of each replicated attribute of every
// entity type, and the exact items it writes.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Vek/Channel/Socket.h>

#include "AttrLogTestSupport.h"
#include "Transports.h"

namespace AttrLogTest {
namespace {

using Stage::AgentConfig;
using Stage::Config;
using Stage::EventConfig;
using Stage::InstanceLog;
using Stage::InstanceStatus;
using Stage::Status;
using Vek::Name;
using Vek::String8;
using Items = std::vector<std::string>;

// One row: what is changed after the adapter is mounted, and what must be written.
struct Row {
  // Doubles as the test's name in the suite instantiated below, so it has to be unique and made of
  // letters and digits that GoogleTest accepts.
  std::string name;
  // Mounts what the row needs on c, makes the change and returns {written, expected}.
  std::function<std::pair<Items, Items>(Connection& c)> run;
};

// Text of a reference to an entity, as rows expect it: id 12 gives "u64 12". An announcement
// instead carries the id in the form that eid() builds.
std::string u64(Vek::EntityId id) { return "u64 " + std::to_string(id); }
std::string eid(Vek::EntityId id) { return "EntityId " + std::to_string(id); }

// The adapter of a target entity, announced so that references to it can be written.
template <class E>
Vek::EntityId announcedId(Connection& c, E& e) {
  // The announced mark has to be set before the referring change is made, which is why callers
  // take the id from here first.
  auto sa = c.mount(e);
  sa->announcedIs(true);
  return sa->entityId();
}

// A row whose change writes `expected` (with E the mounted adapter's id).
template <class E, class Make, class Change>
Row row(std::string name, Make make, Change change, Items expected) {
  // The lambda copies make, change and expected because it runs later, when the test executes and
  // the arguments of this function are gone. Mounting comes before forget() so that whatever
  // mounting writes is dropped and the items left are those of the change. The id for E is filled
  // in last, since it exists only once the adapter is mounted.
  return {std::move(name), [make, change, expected](Connection& c) {
            Ptr<E> e = make();
            auto sa = c.mount(*e);
            c.forget();
            change(*e, c);
            return std::pair{c.items(), withId(expected, sa->entityId())};
          }};
}

// A row whose `set` is made and forgotten before `undo`, which writes `expected`.
template <class E, class Make, class Set, class Undo>
Row undone(std::string name, Make make, Set set, Undo undo, Items expected) {
  // Reuses row() by folding both steps into one change. The forget() in row() runs before this
  // lambda starts, so it cannot remove what set writes.
  return row<E>(
      std::move(name), make,
      [set, undo](E& e, Connection& c) {
        set(e);
        // Drops the message of set. Without it the written items would start with the entry being
        // added and the comparison with the deletion alone would fail.
        c.forget();
        undo(e);
      },
      std::move(expected));
}

// A row whose change makes e refer to a target of type T, announced before e is mounted:
// the message writes the target's id.
template <class E, class T, class Make, class MakeTarget, class Refer>
Row reference(std::string name, Make make, MakeTarget makeTarget, Refer refer, std::string header) {
  // Two ids are at play: the target's becomes the "u64" item and e's replaces E in the header.
  // With target 12 and e 15, the header "{E, 260, 1, 0, 0, 0}" is expected as entity 15 followed
  // by "u64 12". Both entities are mounted before forget(), so neither mounting shows up in the
  // result.
  return {std::move(name), [make, makeTarget, refer, header](Connection& c) {
            Ptr<E> e = make();
            Ptr<T> t = makeTarget();
            const Vek::EntityId target = announcedId(c, *t);
            auto sa = c.mount(*e);
            c.forget();
            refer(*e, t);
            return std::pair{c.items(), withId(message(header, u64(target)), sa->entityId())};
          }};
}

// A row whose change makes a child of e: e announces it with the child's constructor
// arguments (`args`, the items after the token) and the child's new id.
template <class E, class Make, class MakeChild>
Row announcement(std::string name, Make make, MakeChild makeChild, std::string header, Items args) {
  // The row mounts e but not the child: it asks the child for its adapter on the same output after
  // e has made it. A child made with "s" and "ag" that gets id 9 is expected as the header, token
  // 1, string "s", string "ag", EntityId 9 and token 3.
  return {std::move(name), [make, makeChild, header, args](Connection& c) {
            Ptr<E> e = make();
            auto sa = c.mount(*e);
            c.forget();
            // The lookup uses c.out, the output e is mounted on, because the id wanted is the one
            // the child has on this connection.
            auto child = makeChild(*e)->vekNboAttrLogSa(Ptr<const Vek::NboAttrLog::Out>(c.out));
            Items expected = {"header " + header, "token 1"};
            // The arguments go between the opening token and the child's id, in constructor order;
            // comparing whole vectors makes this order part of the test.
            expected.insert(expected.end(), args.begin(), args.end());
            expected.push_back(eid(child->entityId()));
            expected.push_back("token 3");
            return std::pair{c.items(), withId(expected, sa->entityId())};
          }};
}

// The two names serve as keys in different places: an AgentConfig deletes the event by "s", while
// a StageStatus deletes it by "ag". The agent config that makes the event is a temporary, so rows
// mount the event on its own.
Ptr<EventConfig> newEvent() { return Stage::agentConfigFactory("ac")->eventIs("s", "ag"); }
Ptr<Config> newConfig() { return Stage::configFactory("c"); }
// The name "sg" is also the key by which an InstanceStatus drops this stage, so the deletion row
// there depends on it.
Ptr<Stage::StageStatus> newStageStatus() { return Stage::statusFactory("st")->stageIs("sg"); }
Ptr<InstanceStatus> newInstStatus() { return Stage::statusFactory("st")->instStatusIs("i"); }
Ptr<InstanceLog> newInstanceLog() { return Stage::instanceLogFactory("il"); }

// Builds closures and no entities; each entity is made when its test runs, so rows share no state.
// In the expected headers the second number identifies the attribute, and a deletion has the same
// number negated: 261 for a complete entry, -261 for its removal. Bool scalars have 0, 1 as the
// third and fourth numbers and the other rows have 1, 0. Announcements of a child carry 151 in the
// fifth, where the rest have 0.
std::vector<Row> rows() {
  std::vector<Row> r;
  // EventConfig.
  r.push_back(row<EventConfig>(
      "EventConfigCompleteEntry", newEvent,
      [](EventConfig& e, Connection&) { e.completeIs("k", true); },
      {"header {E, 261, 1, 0, 0, 0}", "token 1", "string \"k\"", "bool true", "token 3"}));
  // The entry has to exist before it can be deleted, so it is added first. The deletion carries
  // the key "k" and no value.
  r.push_back(undone<EventConfig>(
      "EventConfigCompleteDeletion", newEvent, [](EventConfig& e) { e.completeIs("k", true); },
      [](EventConfig& e) { e.completeDel("k"); },
      message("{E, -261, 1, 0, 0, 0}", "string \"k\"")));
  r.push_back(row<EventConfig>(
      "EventConfigErrorEntry", newEvent, [](EventConfig& e, Connection&) { e.errorIs("k", 7); },
      {"header {E, 262, 1, 0, 0, 0}", "token 1", "string \"k\"", "u32 7", "token 3"}));
  r.push_back(undone<EventConfig>(
      "EventConfigErrorDeletion", newEvent, [](EventConfig& e) { e.errorIs("k", 7); },
      [](EventConfig& e) { e.errorDel("k"); }, message("{E, -262, 1, 0, 0, 0}", "string \"k\"")));
  // A new entry is expected on the wire even though its value is false: the message reports that
  // the key "d" now exists as well as what it maps to.
  r.push_back(row<EventConfig>(
      "EventConfigDependencyEntry", newEvent,
      [](EventConfig& e, Connection&) { e.dependencyIs("d", false); },
      {"header {E, 263, 1, 0, 0, 0}", "token 1", "string \"d\"", "bool false", "token 3"}));
  // The doubles used in these rows, such as 2.5 and 0.25, are exact in binary, so their text form
  // is stable. Whole values print without a fraction, as with 9.0 giving "double 9".
  r.push_back(row<EventConfig>(
      "EventConfigTimeout", newEvent, [](EventConfig& e, Connection&) { e.timeoutIs(2.5); },
      message("{E, 264, 1, 0, 0, 0}", "double 2.5")));
  // Changes the flag to false, where the other bool scalar rows change theirs to true.
  r.push_back(row<EventConfig>(
      "EventConfigCritical", newEvent, [](EventConfig& e, Connection&) { e.criticalIs(false); },
      message("{E, 265, 0, 1, 0, 0}", "bool false")));
  r.push_back(row<EventConfig>(
      "EventConfigAutoCompleteTimeout", newEvent,
      [](EventConfig& e, Connection&) { e.autoCompleteTimeoutIs(0.25); },
      message("{E, 266, 1, 0, 0, 0}", "double 0.25")));
  r.push_back(row<EventConfig>(
      "EventConfigEnableAutoComplete", newEvent,
      [](EventConfig& e, Connection&) { e.enableAutoCompleteIs(true); },
      message("{E, 267, 0, 1, 0, 0}", "bool true")));
  // AgentConfig.
  r.push_back(announcement<AgentConfig>(
      "AgentConfigEventAnnouncement", [] { return Stage::agentConfigFactory("ac"); },
      [](AgentConfig& a) { return a.eventIs("s", "ag"); }, "{E, 259, 1, 0, 151, 0}",
      {"string \"s\"", "string \"ag\""}));
  // The deletion names the event by its first constructor argument, "s"; the agent name "ag" is
  // not part of the key and is not written.
  r.push_back(undone<AgentConfig>(
      "AgentConfigEventDeletion", [] { return Stage::agentConfigFactory("ac"); },
      [](AgentConfig& a) { a.eventIs("s", "ag"); }, [](AgentConfig& a) { a.eventDel("s"); },
      message("{E, -259, 1, 0, 0, 0}", "string \"s\"")));
  // Config.
  r.push_back(row<Config>(
      "ConfigStageClass", newConfig, [](Config& e, Connection&) { e.stageClassIs("abc"); },
      message("{E, 258, 1, 0, 0, 0}", "slice \"abc\" last")));
  // A string that is itself the attribute is expected as a slice marked last, while strings inside
  // entries, keys and constructor arguments are expected as plain "string" items.
  r.push_back(row<Config>(
      "ConfigApplication", newConfig, [](Config& e, Connection&) { e.applicationIs("app"); },
      message("{E, 259, 1, 0, 0, 0}", "slice \"app\" last")));
  // Clearing a reference still writes a message, with 0 in the place of the target's id. A
  // directory is set first so that the assignment of null is a real change.
  r.push_back(undone<Config>(
      "ConfigAgentDirNull", newConfig, [](Config& e) { e.agentDirIs(Vek::dirFactory("d")); },
      [](Config& e) { e.agentDirIs(nullptr); }, message("{E, 260, 1, 0, 0, 0}", "u64 0")));
  r.push_back(row<Config>(
      "ConfigStageTimeoutIsFatal", newConfig,
      [](Config& e, Connection&) { e.stageTimeoutIsFatalIs(true); },
      message("{E, 261, 0, 1, 0, 0}", "bool true")));
  r.push_back(row<Config>(
      "ConfigEnabledEntry", newConfig, [](Config& e, Connection&) { e.enabledIs("a", true); },
      {"header {E, 262, 1, 0, 0, 0}", "token 1", "string \"a\"", "bool true", "token 3"}));
  r.push_back(undone<Config>(
      "ConfigEnabledDeletion", newConfig, [](Config& e) { e.enabledIs("a", true); },
      [](Config& e) { e.enabledDel("a"); }, message("{E, -262, 1, 0, 0, 0}", "string \"a\"")));
  // Same shape as an enabled entry but with attribute 263 instead of 262, which is what tells the
  // two collections apart on the wire.
  r.push_back(row<Config>(
      "ConfigSuspendedEntry", newConfig, [](Config& e, Connection&) { e.suspendedIs("b", true); },
      {"header {E, 263, 1, 0, 0, 0}", "token 1", "string \"b\"", "bool true", "token 3"}));
  r.push_back(row<Config>(
      "ConfigGlobalStageCompletionTimeout", newConfig,
      [](Config& e, Connection&) { e.globalStageCompletionTimeoutIs(9.0); },
      message("{E, 264, 1, 0, 0, 0}", "double 9")));
  // Enumerators travel as plain integers, so these rows pin their values: resetAll is 2 here,
  // resetLocal is 1 in the FatalError row and ignore is 0 in the FatalErrorGlobalConfig row.
  // Reordering the enumerators would change the messages.
  r.push_back(row<Config>(
      "ConfigResetMode", newConfig,
      [](Config& e, Connection&) { e.resetModeIs(Stage::FatalError::resetAll); },
      message("{E, 265, 1, 0, 0, 0}", "int 2")));
  r.push_back(row<Config>(
      "ConfigReloadCauseDesc", newConfig, [](Config& e, Connection&) { e.reloadCauseDescIs(""); },
      message("{E, 266, 1, 0, 0, 0}", "slice \"\" last")));
  // StageStatus.
  r.push_back(row<Stage::StageStatus>(
      "StageStatusDependencyEntry", newStageStatus,
      [](Stage::StageStatus& e, Connection&) { e.dependencyIs("d", true); },
      {"header {E, 259, 1, 0, 0, 0}", "token 1", "string \"d\"", "bool true", "token 3"}));
  // A StageStatus refers to the event instead of making it, so the message holds just the event's
  // id. Compare the AgentConfig row, where the event is made and its constructor arguments are
  // written.
  r.push_back(reference<Stage::StageStatus, EventConfig>(
      "StageStatusEventEntry", newStageStatus, newEvent,
      [](Stage::StageStatus& s, const Ptr<EventConfig>& ev) { s.eventIs(ev); },
      "{E, 260, 1, 0, 0, 0}"));
  // The key is the event's agent name "ag", the second argument given to eventIs() in newEvent(),
  // not its first name "s".
  r.push_back(undone<Stage::StageStatus>(
      "StageStatusEventDeletion", newStageStatus,
      [](Stage::StageStatus& e) { e.eventIs(newEvent()); },
      [](Stage::StageStatus& e) { e.eventDel("ag"); },
      message("{E, -260, 1, 0, 0, 0}", "string \"ag\"")));
  r.push_back(row<Stage::StageStatus>(
      "StageStatusTimeout", newStageStatus,
      [](Stage::StageStatus& e, Connection&) { e.timeoutIs(3.0); },
      message("{E, 261, 1, 0, 0, 0}", "double 3")));
  r.push_back(row<Stage::StageStatus>(
      "StageStatusCritical", newStageStatus,
      [](Stage::StageStatus& e, Connection&) { e.criticalIs(true); },
      message("{E, 262, 0, 1, 0, 0}", "bool true")));
  // Progress and ProgressDir.
  r.push_back(row<Stage::Progress>(
      "ProgressStageEntry", [] { return Stage::progressFactory("p"); },
      [](Stage::Progress& e, Connection&) { e.stageIs("x", true); },
      {"header {E, 259, 1, 0, 0, 0}", "token 1", "string \"x\"", "bool true", "token 3"}));
  // Here the child has a single constructor argument, so one string stands between the opening
  // token and the new id.
  r.push_back(announcement<Stage::ProgressDir>(
      "ProgressDirProgressAnnouncement", [] { return Stage::progressDirFactory("pd"); },
      [](Stage::ProgressDir& d) { return d.progressIs("p"); }, "{E, 258, 1, 0, 151, 0}",
      {"string \"p\""}));
  r.push_back(undone<Stage::ProgressDir>(
      "ProgressDirProgressDeletion", [] { return Stage::progressDirFactory("pd"); },
      [](Stage::ProgressDir& d) { d.progressIs("p"); },
      [](Stage::ProgressDir& d) { d.progressDel("p"); },
      message("{E, -258, 1, 0, 0, 0}", "string \"p\"")));
  // InstanceLog and Log.
  r.push_back(row<InstanceLog>(
      "InstanceLogLogMetadata", newInstanceLog,
      [](InstanceLog& e, Connection&) { e.logMetadataIs(InstanceLog::LogMetadata(2, 5)); },
      {"header {E, 258, 1, 0, 0, 0}", "token 1", "u32 2", "u32 5", "token 3"}));
  // The fields of the LogEntry follow the key directly, with no token or other marker around them:
  // key 7, then the double 1.5, then the string "m".
  r.push_back(
      row<InstanceLog>("InstanceLogLogEntry", newInstanceLog,
                       [](InstanceLog& e, Connection&) { e.logIs(7, Stage::LogEntry(1.5, "m")); },
                       {"header {E, 259, 1, 0, 0, 0}", "token 1", "u32 7", "double 1.5",
                        "string \"m\"", "token 3"}));
  // The key alone identifies the entry to remove, so the deletion holds "u32 7" and none of the
  // LogEntry's fields.
  r.push_back(undone<InstanceLog>(
      "InstanceLogLogDeletion", newInstanceLog,
      [](InstanceLog& e) { e.logIs(7, Stage::LogEntry(1.5, "m")); },
      [](InstanceLog& e) { e.logDel(7); }, message("{E, -259, 1, 0, 0, 0}", "u32 7")));
  r.push_back(announcement<Stage::Log>(
      "LogInstanceLogAnnouncement", [] { return Stage::logFactory("l"); },
      [](Stage::Log& l) { return l.instanceLogIs("il"); }, "{E, 258, 1, 0, 151, 0}",
      {"string \"il\""}));
  // InstanceStatus.
  r.push_back(reference<InstanceStatus, Stage::StageStatus>(
      "InstanceStatusActiveStageEntry", newInstStatus, newStageStatus,
      [](InstanceStatus& i, const Ptr<Stage::StageStatus>& s) { i.activeStageIs(s); },
      "{E, 259, 1, 0, 0, 0}"));
  // Adding a stage writes its id, but removing it writes its name "sg". A reader therefore has to
  // be able to find the entry by name as well as by id.
  r.push_back(undone<InstanceStatus>(
      "InstanceStatusActiveStageDeletion", newInstStatus,
      [](InstanceStatus& e) { e.activeStageIs(newStageStatus()); },
      [](InstanceStatus& e) { e.activeStageDel("sg"); },
      message("{E, -259, 1, 0, 0, 0}", "string \"sg\"")));
  // This attribute is a single reference, not a collection, yet its message has the same form as
  // an entry that refers to an entity.
  r.push_back(reference<InstanceStatus, Stage::Progress>(
      "InstanceStatusProgress", newInstStatus, [] { return Stage::progressFactory("p"); },
      [](InstanceStatus& i, const Ptr<Stage::Progress>& p) { i.progressIs(p); },
      "{E, 260, 1, 0, 0, 0}"));
  r.push_back(row<InstanceStatus>(
      "InstanceStatusComplete", newInstStatus,
      [](InstanceStatus& e, Connection&) { e.completeIs(true); },
      message("{E, 261, 0, 1, 0, 0}", "bool true")));
  r.push_back(row<InstanceStatus>(
      "InstanceStatusSuspended", newInstStatus,
      [](InstanceStatus& e, Connection&) { e.suspendedIs(true); },
      message("{E, 262, 0, 1, 0, 0}", "bool true")));
  // Status.
  r.push_back(announcement<Status>(
      "StatusStageAnnouncement", [] { return Stage::statusFactory("st"); },
      [](Status& s) { return s.stageIs("sg"); }, "{E, 258, 1, 0, 151, 0}", {"string \"sg\""}));
  r.push_back(announcement<Status>(
      "StatusInstStatusAnnouncement", [] { return Stage::statusFactory("st"); },
      [](Status& s) { return s.instStatusIs("i"); }, "{E, 259, 1, 0, 151, 0}", {"string \"i\""}));
  r.push_back(undone<Status>(
      "StatusInstStatusDeletion", [] { return Stage::statusFactory("st"); },
      [](Status& s) { s.instStatusIs("i"); }, [](Status& s) { s.instStatusDel("i"); },
      message("{E, -259, 1, 0, 0, 0}", "string \"i\"")));
  r.push_back(row<Status>(
      "StatusSorted", [] { return Stage::statusFactory("st"); },
      [](Status& s, Connection&) { s.sortedIs(true); },
      message("{E, 260, 0, 1, 0, 0}", "bool true")));
  // StageGlobalConfig.
  r.push_back(row<Stage::StageGlobalConfig>(
      "StageGlobalConfigDoNotStartStageEntry", [] { return Stage::stageGlobalConfigFactory("g"); },
      [](Stage::StageGlobalConfig& g, Connection&) {
        // The key is a value of two fields, which are written one after the other ahead of the
        // bool: "c", "s", true.
        g.doNotStartStageIs(Stage::StageInfo("c", "s"), true);
      },
      {"header {E, 258, 1, 0, 0, 0}", "token 1", "string \"c\"", "string \"s\"", "bool true",
       "token 3"}));
  // The deletion has to repeat both fields of the key, so the expected items are spelled out in
  // full; the other deletion rows have a key of one item.
  r.push_back(undone<Stage::StageGlobalConfig>(
      "StageGlobalConfigDoNotStartStageDeletion",
      [] { return Stage::stageGlobalConfigFactory("g"); },
      [](Stage::StageGlobalConfig& g) { g.doNotStartStageIs(Stage::StageInfo("c", "s"), true); },
      [](Stage::StageGlobalConfig& g) { g.doNotStartStageDel(Stage::StageInfo("c", "s")); },
      {"header {E, -258, 1, 0, 0, 0}", "token 1", "string \"c\"", "string \"s\"", "token 3"}));
  // FatalError and FatalErrorGlobalConfig.
  r.push_back(row<Stage::FatalError>(
      "FatalErrorRequestReboot", [] { return Stage::fatalErrorFactory("f"); },
      [](Stage::FatalError& f, Connection&) { f.requestRebootIs(Stage::FatalError::resetLocal); },
      message("{E, 258, 1, 0, 0, 0}", "int 1")));
  r.push_back(row<Stage::FatalError>(
      "FatalErrorRebootReason", [] { return Stage::fatalErrorFactory("f"); },
      [](Stage::FatalError& f, Connection&) { f.rebootReasonIs("why"); },
      message("{E, 259, 1, 0, 0, 0}", "slice \"why\" last")));
  r.push_back(row<Stage::FatalError>(
      "FatalErrorReloadCauseDesc", [] { return Stage::fatalErrorFactory("f"); },
      [](Stage::FatalError& f, Connection&) { f.reloadCauseDescIs("c"); },
      message("{E, 260, 1, 0, 0, 0}", "slice \"c\" last")));
  r.push_back(row<Stage::FatalErrorGlobalConfig>(
      "FatalErrorGlobalConfigAction", [] { return Stage::fatalErrorGlobalConfigFactory("g"); },
      [](Stage::FatalErrorGlobalConfig& g, Connection&) {
        g.actionIs(Stage::FatalErrorGlobalConfig::ignore);
      },
      message("{E, 258, 1, 0, 0, 0}", "int 0")));
  return r;
}

class MessageTest : public ::testing::TestWithParam<Row> {};

// Compares whole vectors, so an extra message, a missing item or a changed order fails just as a
// wrong value does. Each test has its own Connection, which keeps ids and output of one row from
// reaching another.
TEST_P(MessageTest, WritesExactlyTheItemsOfItsKind) {
  Connection c;
  auto [written, expected] = GetParam().run(c);
  EXPECT_EQ(written, expected);
}

// The name generator replaces GoogleTest's default numbering, so a failing row is reported by its
// own name.
INSTANTIATE_TEST_SUITE_P(MasterTable, MessageTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

// Every type: the nondestructing flag and the orphan announcement.
struct EveryType {
  // Used both as the test's name and, after the prefix "Stage::", to look up the type id expected
  // in the orphan announcement. It has to match the registered type name exactly.
  std::string name;
  // Has to return an entity whose own name is "s", because the announcement test expects that
  // string for each type. Returning the base type lets one table hold all of them.
  std::function<Ptr<Vek::Entity>()> make;
  std::vector<std::string> args;  // constructor arguments after the name
};

// Types that another entity has to make, such as StageStatus, come from a temporary parent named
// "x", so the parent's name cannot be mistaken for the expected "s". A new entity type is covered
// by the tests below once it has an entry here.
std::vector<EveryType> everyType() {
  return {
      {"EventConfig", [] { return Ptr<Vek::Entity>(newEvent()); }, {"ag"}},
      {"AgentConfig", [] { return Ptr<Vek::Entity>(Stage::agentConfigFactory("s")); }, {}},
      {"Config", [] { return Ptr<Vek::Entity>(Stage::configFactory("s")); }, {}},
      {"StageStatus", [] { return Ptr<Vek::Entity>(Stage::statusFactory("x")->stageIs("s")); }, {}},
      {"Progress", [] { return Ptr<Vek::Entity>(Stage::progressFactory("s")); }, {}},
      {"ProgressDir", [] { return Ptr<Vek::Entity>(Stage::progressDirFactory("s")); }, {}},
      {"InstanceLog", [] { return Ptr<Vek::Entity>(Stage::instanceLogFactory("s")); }, {}},
      {"Log", [] { return Ptr<Vek::Entity>(Stage::logFactory("s")); }, {}},
      {"InstanceStatus",
       [] { return Ptr<Vek::Entity>(Stage::statusFactory("x")->instStatusIs("s")); },
       {}},
      {"Status", [] { return Ptr<Vek::Entity>(Stage::statusFactory("s")); }, {}},
      {"StageGlobalConfig",
       [] { return Ptr<Vek::Entity>(Stage::stageGlobalConfigFactory("s")); },
       {}},
      {"FatalError", [] { return Ptr<Vek::Entity>(Stage::fatalErrorFactory("s")); }, {}},
      {"FatalErrorGlobalConfig",
       [] { return Ptr<Vek::Entity>(Stage::fatalErrorGlobalConfigFactory("s")); },
       {}},
  };
}

class EveryTypeTest : public ::testing::TestWithParam<EveryType> {};

// The flag has number 6 whatever the type, well below the types' own attributes, which start at
// 258 in the rows above. It is expected to be written like any bool scalar.
TEST_P(EveryTypeTest, NondestructingFlagIsRecordSix) {
  Connection c;
  Ptr<Vek::Entity> e = GetParam().make();
  // Mounts through the base class, since the concrete adapter type is not known here.
  auto sa = e->vekNboAttrLogSaIs(live, 1, c.out, nullptr);
  c.forget();
  e->isNondestructingIs(true);
  EXPECT_EQ(c.items(), withId(message("{E, 6, 0, 1, 0, 0}", "bool true"), sa->entityId()));
}

// The record is addressed to entity 1, and the id of the announced entity comes at the end. For
// EventConfig the items are the type id in section 1, "s" and "ag" in section 3, and the adapter's
// id in section 4.
TEST_P(EveryTypeTest, OrphanAnnouncementNamesTypeArgumentsAndId) {
  Connection c;
  Ptr<Vek::Entity> e = GetParam().make();
  auto sa = e->vekNboAttrLogSaIs(live, 1, c.out, nullptr);
  c.forget();
  sa->doSerializeOrphan();
  const std::string type = "Stage::" + GetParam().name;
  Items expected = {"header {1, 136, 1, 0, 0, 0}",
                    "token 1",
                    "section 1",
                    "TypeId " + std::to_string(Vek::NboAttrLog::typeIdOf(type)),
                    "section 3",
                    "string \"s\""};
  // Extra arguments continue section 3 after the name. For a type with no extra arguments the
  // section ends with "s".
  for (const std::string& a : GetParam().args) expected.push_back("string \"" + a + "\"");
  expected.insert(expected.end(), {"section 4", eid(sa->entityId()), "token 3"});
  // An owner's announcement is followed by the walks of its owned collections.
  ASSERT_GE(c.out->messages(), 1u);
  // Looks at the first message alone, because the number of messages that follow differs between
  // types. The assertion before it guards the index.
  EXPECT_EQ(c.out->messageTexts(0), expected);
  // Writing the announcement also has to leave the adapter marked as announced, the state in which
  // others may write references to it.
  EXPECT_TRUE(sa->announced());
}

INSTANTIATE_TEST_SUITE_P(AllTypes, EveryTypeTest, ::testing::ValuesIn(everyType()),
                         [](const ::testing::TestParamInfo<EveryType>& i) { return i.param.name; });

// Writes several value types into one hand-made record, checks the items, then feeds the same
// bytes to a reader. This ties each type's writer to its reading constructor: a field added to one
// and not the other breaks one of the two halves.
TEST(ValueWriterTest, ValueTypesTravelAsTheirFieldsAndReadBack) {
  auto rec = Vek::make<VekTest::RecordingOut>();
  Ptr<Vek::NboAttrLog::Out> out(rec);
  // The header has to be set before the opening token, since the record starts with it. The begin
  // and end tokens appear as "token 1" and "token 3" in the expected items.
  out->nextHeaderIs({5, 258, true, 0, 0, false});
  *out << Vek::Connection::Out::TransactToken::begin;
  // StageInstance and FatalErrorConstants contribute no items, so the expected list goes from "u32
  // 3" straight to the closing token.
  out << Stage::StageInfo("c", "s") << Stage::LogEntry(-1.5, "m") << InstanceLog::LogMetadata(2, 3)
      << Stage::StageInstance() << Stage::FatalErrorConstants();
  *out << Vek::Connection::Out::TransactToken::end;
  const Items expected = {"header {5, 258, 1, 0, 0, 0}",
                          "token 1",
                          "string \"c\"",
                          "string \"s\"",
                          "double -1.5",
                          "string \"m\"",
                          "u32 2",
                          "u32 3",
                          "token 3"};
  EXPECT_EQ(rec->messageTexts(0), expected);

  // The reader has to step over the message start, the header and the opening token, in that
  // order, before the first field can be read.
  auto in = Vek::make<Vek::NboAttrLog::In>();
  in->bytesAppend(rec->bytes().data(), rec->bytes().size());
  ASSERT_TRUE(in->nextMessage());
  in->nextHeader();
  in->nextToken();
  // Each construction consumes its own fields from the stream, so the values have to be read in
  // the order they were written; swapping two of these lines would misread the record.
  EXPECT_EQ(Stage::StageInfo(in.ptr(), Vek::streamBogon), Stage::StageInfo("c", "s"));
  EXPECT_EQ(Stage::LogEntry(in.ptr(), Vek::streamBogon), Stage::LogEntry(-1.5, "m"));
  EXPECT_EQ(InstanceLog::LogMetadata(in.ptr(), Vek::streamBogon), InstanceLog::LogMetadata(2, 3));
  // By now the three values with fields have used up all the items, and what remains is the
  // closing token. Reading one more StageInfo therefore has to throw.
  EXPECT_THROW(Stage::StageInfo(in.ptr(), Vek::streamBogon), Vek::AttrLogRecordException)
      << "a reader never reads past its record";
}

TEST(InPlaceHookTest, ChangesAtASocketsQueueAreTheBytesAndDebtsOfTheBufferedOutput) {
  // The hooks write a short record in place at a socket's frame queue; a buffered output
  // takes every record item by item. Each change goes to both.
  const std::string longText(200, 'k');
  // The cases run in order on one Config and one InstanceLog, and later ones depend on earlier
  // ones: "entry changed" turns the "a" added before it to false, and "entry deleted" then removes
  // it. Keys of 1, 24, 40, 100 and 200 characters, and messages of 1, 90 and 200, take the writer
  // through its different copying paths. Moving or dropping a case can turn a later one into a
  // change that does nothing.
  const struct {
    const char* name;
    std::function<void(Config&, InstanceLog&)> change;
  } cases[] = {
      {"new entry", [](Config& c, InstanceLog&) { c.enabledIs("a", true); }},
      {"entry changed", [](Config& c, InstanceLog&) { c.enabledIs("a", false); }},
      {"entry of a key too long for a short record",
       [&](Config& c, InstanceLog&) { c.enabledIs(String8(longText), true); }},
      {"entry of a key of a few words",
       [](Config& c, InstanceLog&) { c.enabledIs(String8(std::string(24, 'w')), true); }},
      {"entry of a key too long to compare inline",
       [](Config& c, InstanceLog&) { c.enabledIs(String8(std::string(40, 'o')), true); }},
      {"entry of a key copied in two runs",
       [](Config& c, InstanceLog&) { c.enabledIs(String8(std::string(100, 'p')), true); }},
      {"entry deleted", [](Config& c, InstanceLog&) { c.enabledDel("a"); }},
      {"long key deleted", [&](Config& c, InstanceLog&) { c.enabledDel(String8(longText)); }},
      {"entry of the other collection", [](Config& c, InstanceLog&) { c.suspendedIs("s", true); }},
      {"scalar", [](Config& c, InstanceLog&) { c.globalStageCompletionTimeoutIs(2.5); }},
      {"queue entry",
       [](Config&, InstanceLog& l) { l.logIs(0, Stage::LogEntry(1.5, String8("m"))); }},
      {"queue entry of a long message",
       [&](Config&, InstanceLog& l) { l.logIs(1, Stage::LogEntry(2.5, String8(longText))); }},
      {"queue entry of a message copied in two runs",
       [](Config&, InstanceLog& l) {
         l.logIs(2, Stage::LogEntry(3.5, String8(std::string(90, 'q'))));
       }},
      {"queue entry deleted", [](Config&, InstanceLog& l) { l.logDel(0); }},
  };
  // The endpoint adopts fd, while peer stays with the test, which reads from it and closes it at
  // the end.
  auto [fd, peer] = StageTest::socketPair();
  Ptr<Vek::NboAttrLog::SocketEndpoint> a = Vek::NboAttrLog::SocketEndpoint::adopt(fd, "b");
  VekTest::OutputConnection<Vek::NboAttrLog::BufferOut> b;
  Ptr<Config> config = Stage::configFactory("c");
  Ptr<InstanceLog> log = Stage::instanceLogFactory("l");
  // Takes the output as a parameter so that the same entity can be mounted twice, once per output.
  // The cast restores the concrete adapter type, which is derived from the entity's own type.
  const auto mount = [](auto& e, const Ptr<Vek::NboAttrLog::Out>& out) {
    using Sa = typename std::remove_reference_t<decltype(e)>::VekNboAttrLogSa;
    return Vek::ptr_cast<Sa>(e.vekNboAttrLogSaIs(VekTest::live, 1, out, nullptr));
  };
  // Both pairs are mounted on the same two entities, so a single change later reaches the socket
  // and the buffer alike.
  const auto inPlace = std::make_pair(mount(*config, a->out()), mount(*log, a->out()));
  const auto buffered = std::make_pair(mount(*config, b.out), mount(*log, b.out));
  // Records carry entity ids, so the byte comparisons make sense only if both outputs gave each
  // entity the same id.
  ASSERT_EQ(inPlace.first->entityId(), buffered.first->entityId());
  ASSERT_EQ(inPlace.second->entityId(), buffered.second->entityId());
  // Makes sure the socket's output really queues frames. Otherwise the in-place path might not run
  // and the test would prove nothing about it.
  ASSERT_TRUE(a->out()->queuesFrames());
  // Sends and checks what mounting wrote, which also empties the socket before the first case.
  a->writeBuffered();
  EXPECT_EQ(StageTest::receivedBytes(peer, b.out->bytes().size()), b.out->bytes());
  // True when the adapter has an outgoing flow that still has changes to write; an adapter without
  // a flow owes nothing.
  const auto owes = [](const auto& sa) {
    const auto f = sa->flowOut();
    return f && f->hasDirtyAttributes();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous bytes, so the buffer holds just this case's output when it is compared
    // with the socket's.
    b.out->bytesDelAll();
    // The counters keep running across cases, so both are noted before the change and the
    // differences are compared.
    const std::uint64_t sent = a->out()->messagesSent();
    const std::uint64_t expected = b.out->messagesSent();
    c.change(*config, *log);
    // Checks the count before flushing, so a change that is split or merged differently on the two
    // outputs is caught apart from the byte comparison.
    EXPECT_EQ(a->out()->messagesSent() - sent, b.out->messagesSent() - expected);
    a->writeBuffered();
    EXPECT_EQ(StageTest::receivedBytes(peer, b.out->bytes().size()), b.out->bytes());
    // Equal bytes are not enough: the in-place path must also leave the same pending state behind.
    // A mark left set or cleared on one side would show up here, for the Config and the
    // InstanceLog in turn.
    EXPECT_EQ(owes(inPlace.first), owes(buffered.first));
    EXPECT_EQ(owes(inPlace.second), owes(buffered.second));
  }
  ::close(peer);
}

}  // namespace
}  // namespace AttrLogTest
