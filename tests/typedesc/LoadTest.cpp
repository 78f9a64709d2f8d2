// What loading the library leaves behind, in three runs of this program: with the
// introspection registry attached and enabled at load (VEK_INTROSPECTION=1), attached but
// not enabled (=disabled), and detached (unset). Each suite name says for which runs it
// holds; CMake runs the program once per scenario with a filter.
#include <Stage/FatalError.h>
#include <Stage/PersistentRestartLog.h>
#include <Stage/Stage.h>
#include <Vek/NboAttrLog.h>
#include <Vek/Registry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Units.h"

namespace {

using Vek::VekType;

// The order of the span is kept, since callers compare the result with an ordered list. Each
// pointer is dereferenced unchecked, so the span must hold no null. The strings are copies and
// stay valid whatever becomes of the queue.
std::vector<std::string> names(std::span<const Vek::Ptr<const VekType>> types) {
  std::vector<std::string> out;
  for (const auto& t : types) out.push_back(t->name().string());
  return out;
}

// One expected row. The qualified name is the key that VekType::typeNode is asked for, while the
// short name is what the descriptor itself answers: for the nested enumeration these are
// "Stage::FatalError::ResetMode" and "ResetMode". The entity flag decides whether the expected
// base is the framework's entity type or null.
struct Descriptor {
  const char* qualified;
  const char* shortName;
  const VekType* type;
  bool entity;
};

// The order of the rows is part of the expectation, because the publication test compares them by
// index with VekType::typeNodes(). Nested enumerations come before the classes that contain them:
// ResetMode before FatalError, Action before FatalErrorGlobalConfig. A new type has to be added
// here at the position where it is published, not at the end.
std::vector<Descriptor> all() {
  using namespace Stage;
  return {
      {"Stage::EventConfig", "EventConfig", EventConfig::_fwkType(), true},
      {"Stage::AgentConfig", "AgentConfig", AgentConfig::_fwkType(), true},
      {"Stage::Config", "Config", Config::_fwkType(), true},
      {"Stage::StageStatus", "StageStatus", StageStatus::_fwkType(), true},
      {"Stage::Progress", "Progress", Progress::_fwkType(), true},
      {"Stage::ProgressDir", "ProgressDir", ProgressDir::_fwkType(), true},
      {"Stage::StageInstance", "StageInstance", StageInstance::_fwkType(), false},
      {"Stage::LogEntry", "LogEntry", LogEntry::_fwkType(), false},
      {"Stage::InstanceLog", "InstanceLog", InstanceLog::_fwkType(), true},
      {"Stage::Log", "Log", Log::_fwkType(), true},
      {"Stage::InstanceStatus", "InstanceStatus", InstanceStatus::_fwkType(), true},
      {"Stage::Status", "Status", Status::_fwkType(), true},
      {"Stage::StageInfo", "StageInfo", StageInfo::_fwkType(), false},
      {"Stage::StageGlobalConfig", "StageGlobalConfig", StageGlobalConfig::_fwkType(), true},
      {"Stage::FatalError::ResetMode", "ResetMode", FatalError::_fwkType_ResetMode(), false},
      {"Stage::FatalErrorGlobalConfig::Action", "Action", FatalErrorGlobalConfig::_fwkType_Action(),
       false},
      {"Stage::FatalErrorConstants", "FatalErrorConstants", FatalErrorConstants::_fwkType(), false},
      {"Stage::FatalError", "FatalError", FatalError::_fwkType(), true},
      {"Stage::FatalErrorGlobalConfig", "FatalErrorGlobalConfig",
       FatalErrorGlobalConfig::_fwkType(), true},
      {"Stage::PersistentRestartLogSm", "PersistentRestartLogSm",
       PersistentRestartLogSm::_fwkType(), false},
      {"Stage::PersistentRestartLogConstants", "PersistentRestartLogConstants",
       PersistentRestartLogConstants::_fwkType(), false},
  };
}

// -- every scenario --------------------------------------------------------------------

// The load scenario of each suite; run in another one (by hand, without the filter) its
// tests are skipped rather than read what that load did not leave behind. Taken before
// any test attaches a registry of its own.
bool readyAtLoad() {
  // The static keeps the answer of the first call. NothingIsRegisteredNowOrLater attaches an
  // enabled registry in its body, after its own SetUp has already filled this value, so a suite
  // member that runs later still sees the state at load. Asking the reactor afresh could make that
  // later test skip itself.
  static const bool ready = Vek::IntrospectionReactor::global()->attachedAndEnabled();
  return ready;
}

// Base of the tests that read registered data. A skip in SetUp keeps the test body from running,
// so registry() is not called where no registry may be attached.
class ReadyLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!readyAtLoad()) GTEST_SKIP() << "needs VEK_INTROSPECTION=1 at load";
  }
};

// The exact complement of ReadyLoad: both ask the same cached value, so in one process the tests
// of one fixture run and those of the other are skipped.
class UnreadyLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (readyAtLoad()) GTEST_SKIP() << "needs VEK_INTROSPECTION unset, 0 or disabled at load";
  }
};

// Checks published nodes and descriptors against the rows of all(), by position, by lookup and by
// content. Nothing here needs a registry, so it holds for each load scenario.
TEST(AnyLoad, EveryTypeIsPublishedOnceInLoadOrderUnderItsQualifiedName) {
  const auto expected = all();
  const auto published = VekType::typeNodes();
  // An assertion rather than an expectation, because the loop indexes the published nodes with the
  // positions of the expected rows and would read past the end of a shorter list.
  ASSERT_EQ(published.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Descriptor& d = expected[i];
    EXPECT_EQ(published[i].name, d.qualified);
    EXPECT_EQ(published[i].type, d.type) << d.qualified;
    // The lookup by qualified name has to give the very same descriptor object, not an equal one,
    // since types are compared by address throughout these tests.
    EXPECT_EQ(VekType::typeNode(Vek::Name(d.qualified)), d.type);
    EXPECT_EQ(d.type->name(), d.shortName);
    // The scope is null even for the nested enumerations, so their nesting shows in the qualified
    // name alone.
    EXPECT_EQ(d.type->scope(), nullptr) << d.qualified;
    EXPECT_EQ(d.type->base(), d.entity ? Vek::Entity::_fwkType() : nullptr) << d.qualified;
    EXPECT_TRUE(d.type->isNondestructing());
  }
}

// Types are identified by the address of their descriptor, so the static accessor and the virtual
// query on an instance must agree on one object. Entities, made by a factory or directly, and
// plain values built on the stack are both covered.
TEST(AnyLoad, AccessorsAndInstancesAnswerTheSameDescriptor) {
  EXPECT_EQ(Stage::Config::_fwkType(), Stage::Config::_fwkType());
  EXPECT_EQ(Stage::configFactory("c")->fwkType(), Stage::Config::_fwkType());
  EXPECT_EQ(Vek::make<Stage::EventConfig>("s", "a")->fwkType(), Stage::EventConfig::_fwkType());
  EXPECT_EQ(Stage::LogEntry().fwkType(), Stage::LogEntry::_fwkType());
  EXPECT_EQ(Stage::PersistentRestartLogConstants().fwkType(),
            Stage::PersistentRestartLogConstants::_fwkType());
  // Held through the root interface on purpose: the answer must come from the dynamic type of the
  // object, not from the type of the pointer.
  const Vek::Ptr<Vek::PtrInterface> asObject = Stage::fatalErrorFactory("f");
  EXPECT_EQ(asObject->fwkType(), Stage::FatalError::_fwkType());
}

// Creation through the descriptor with just a name and a directory. Of the 13 entity rows, three
// must refuse, which leaves the ten of the test's name. The rows that are not entities are passed
// over.
TEST(AnyLoad, NewEntityByNameForTenTypesOnly) {
  auto dir = Vek::dirFactory("d");
  for (const auto& d : all()) {
    if (!d.entity) continue;
    const std::string n(d.shortName);
    // These three types throw instead of making an entity from a name. They can still be made from
    // an input, as the next test does. A new entity type is expected to be creatable by name
    // unless it is added to this condition.
    const bool byName = n != "EventConfig" && n != "StageStatus" && n != "InstanceStatus";
    if (!byName) {
      EXPECT_THROW(d.type->newEntity(Vek::Name("x"), dir.ptr()), Vek::Exception) << n;
      continue;
    }
    Vek::Ptr<Vek::Entity> e = d.type->newEntity(Vek::Name("made"), dir.ptr());
    ASSERT_TRUE(e) << n;
    EXPECT_EQ(e->fwkType(), d.type);
    EXPECT_EQ(e->name(), "made");
    // The directory is handed over, yet the new entity has no parent: creation does not place it
    // in the tree. The single reference counted next is the local pointer's own, so nothing else
    // has taken hold of the entity.
    EXPECT_FALSE(e->parent());
    EXPECT_EQ(e->references(), 1u);
  }
  // Every entity made in the loop is gone by now, and the directory is back to the one reference
  // held here. A count above one would mean that some creation, or a refused one, had kept the
  // directory.
  EXPECT_EQ(dir->references(), 1u);
  // A null directory is accepted as well. The default text checked below shows that the entity
  // went through its normal construction.
  auto config =
      Vek::ptr_cast<Stage::Config>(Stage::Config::_fwkType()->newEntity(Vek::Name("c"), nullptr));
  EXPECT_EQ(config->reloadCauseDesc(), "Fatal error during 'reload hitless'.");
}

// One message carries the arguments of four creations in a row, so each one must take exactly its
// own strings. EventConfig takes "boot" and "agentA", AgentConfig the second "boot", StageStatus
// the empty string and InstanceStatus "next". Reading one too many or too few would shift the
// names of all that follow.
TEST(AnyLoad, NewEntityFromAnInputReadsTheConstructorArguments) {
  auto in = Vek::make<Vek::NboAttrLog::In>();
  Vek::Ptr<Vek::NboAttrLog::Out> out = Vek::make<Vek::NboAttrLog::LoopbackOut>(in);
  out->nextHeaderIs(Vek::NboAttrLog::MsgHeader{});
  *out << Vek::Connection::Out::TransactToken::begin;
  out << Vek::String8("boot") << Vek::String8("agentA") << Vek::String8("boot") << Vek::String8("")
      << Vek::String8("next");
  *out << Vek::Connection::Out::TransactToken::end;
  ASSERT_TRUE(in->nextMessage());
  // The header and the opening token have to be consumed first. The creation functions start
  // reading at the current position and expect a constructor argument there.
  in->nextHeader();
  in->nextToken();
  auto event = Vek::ptr_cast<Stage::EventConfig>(
      Stage::EventConfig::_fwkType()->newEntity(in, 0, 0, nullptr));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->stage(), "boot");
  EXPECT_EQ(event->agent(), "agentA");
  EXPECT_FALSE(event->parent());
  // Other numbers and a non-null entity are passed here than in the neighbouring calls, and the
  // name still comes from the next string of the input.
  auto agent = Stage::AgentConfig::_fwkType()->newEntity(in, 0xffffffffu, 7, event.ptr());
  EXPECT_EQ(agent->name(), "boot");  // one string only
  // An empty string is a real argument and uses up its place in the message. If it were passed
  // over, this entity would be named "next" and the following creation would find no string.
  auto unnamed = Stage::StageStatus::_fwkType()->newEntity(in, 0, 0, nullptr);
  EXPECT_EQ(unnamed->name(), "");
  EXPECT_EQ(Stage::InstanceStatus::_fwkType()->newEntity(in, 0, 0, nullptr)->name(), "next");
  // Config can be made from a name, as the test before shows, but not from an input. The call
  // stands last because the four creations above have used up the five strings.
  EXPECT_THROW(Stage::Config::_fwkType()->newEntity(in, 0, 0, nullptr), Vek::Exception);
}

// -- registry attached and enabled at load ---------------------------------------------

const Vek::IntrospectionRegistry& registry() {
  // The static pointer holds a reference, so the returned reference stays valid and names the same
  // registry for the rest of the run. It is dereferenced unchecked, which is why the callers are
  // tests of ReadyLoad.
  static const Vek::Ptr<Vek::IntrospectionRegistry> r =
      Vek::IntrospectionReactor::global()->registry();
  return *r;
}

// Flattens the event log into lines of depth and name to show how registrations nest. A namespace
// at depth 0 has its types at depth 1 and their attributes at depth 2. While Config is being
// registered, a second namespace opens at depth 2 with the FatalError types inside, and Config's
// own attributes then go on.
TEST_F(ReadyLoad, FatalErrorRegistersInsideConfigBetweenTwoOfItsAttributes) {
  std::vector<std::string> outline;  // scopes and Config's attributes around the nesting
  for (const auto& e : registry().events()) {
    using K = Vek::IntrospectionEvent::Kind;
    if (e.kind == K::nameSpace) outline.push_back(std::to_string(e.depth) + " namespace");
    if (e.kind == K::type) outline.push_back(std::to_string(e.depth) + " " + e.name.string());
    // Starting at id 264 keeps just the three attributes around the nesting: 264 comes before it,
    // 265 and 266 after it. Attribute 265 is resetMode, whose value type ResetMode belongs to
    // FatalError and is therefore registered by then.
    if (e.kind == K::defAttr && e.type->name() == "Config" && e.attr->attributeId() >= 264) {
      outline.push_back(std::to_string(e.depth) + " Config." + e.name.string());
    }
  }
  const std::vector<std::string> expected = {"0 namespace",
                                             "1 EventConfig",
                                             "1 AgentConfig",
                                             "1 Config",
                                             "2 Config.globalStageCompletionTimeout",
                                             "2 namespace",
                                             "3 FatalErrorConstants",
                                             "3 FatalError",
                                             "4 ResetMode",
                                             "3 FatalErrorGlobalConfig",
                                             "4 Action",
                                             "2 Config.resetMode",
                                             "2 Config.reloadCauseDesc",
                                             "1 StageStatus",
                                             "1 Progress",
                                             "1 ProgressDir",
                                             "1 StageInstance",
                                             "1 LogEntry",
                                             "1 InstanceLog",
                                             "1 Log",
                                             "1 InstanceStatus",
                                             "1 Status",
                                             "1 StageInfo",
                                             "1 StageGlobalConfig",
                                             "0 namespace",
                                             "1 PersistentRestartLogSm",
                                             "0 namespace",
                                             "1 PersistentRestartLogConstants"};
  EXPECT_EQ(outline, expected);
  // The nesting must also unwind: a scope left open would put later registrations at the wrong
  // depth.
  EXPECT_EQ(registry().openScopes(), 0u);
}

// The values declared for each kind of attribute: {first, second, introspection}.
struct Kind {
  // The first two words are compared with the attribute's flag pair and the third with its
  // introspection flags. They are compared whole, so one added or dropped bit fails the test.
  std::uint32_t first, second, intro;
  bool node;
};
// Attributes declared in the same manner share a constant whatever their value type: scalarK
// serves the double timeout as well as the enumeration resetMode. Some kinds differ in one word
// only. ownedK and refCollK agree in the first word and the introspection value, and differ in the
// second, 0x11000400 against 0x1000400.
constexpr Kind nameK{0x220001, 0x400, 0, false}, ctorArgK{0x220109, 0x400, 2, false},
    derivedK{0x220101, 0x400, 2, false}, scalarK{0x220143, 0x1000400, 2, false},
    refK{0x8220143, 0x1000400, 2, false}, valueCollK{0x1a20143, 0x1000400, 2, false},
    queueK{0x5a20143, 0x1000400, 2, false}, ownedK{0x9a20143, 0x11000400, 0x22, true},
    refCollK{0x9a20143, 0x1000400, 0x22, true}, fieldK{0x220109, 0x40000400, 2, false},
    computedK{0x20001, 0x400, 8, false}, constantK{0x220001, 0x40000410, 0, false},
    enumeratorK{0x20001, 0x40200400, 0, false}, functionK{0x1, 0x400, 8, true},
    nondestructingK{0x2043, 0x1000000, 0, false}, attrLogK{0x22001, 0x400, 8, false},
    fwkKeyK{0x200001, 0x400, 0, false};

// One expected attribute. A value or key of "-" means that the attribute has no such type,
// matching what typeName gives for null.
struct Decl {
  const char* name;
  Vek::AttributeId id;
  Kind kind;
  const char* value;
  const char* key;
  // Two rows override their kind: stage of Progress has 3 where valueCollK says 2, and progress of
  // ProgressDir has 0x23 where ownedK says 0x22. Both attributes are the default collection of
  // their type. The marker 0xff can't itself be an expected value.
  std::uint32_t intro = 0xff;  // 0xff: the kind's
};

// The declarations are compared by index, so they stand in the order of registration, which need
// not be the order of their ids: fwkKey has id 0 and comes last.
struct TypeDecls {
  const VekType* type;
  std::vector<Decl> decls;  // own declarations, after the inherited copies
};

// Puts an entity type's own attributes between those the framework declares for it. For
// ProgressDir this gives the ids 6, 154 and 258. Rows of types that are not entities are written
// without this helper.
std::vector<Decl> framework(std::vector<Decl> own, bool fwkKey) {
  std::vector<Decl> out = {{"isNondestructing", 6, nondestructingK, "bool", "-"},
                           {"vekHasAttrLogInterface", 154, attrLogK, "bool", "-"}};
  out.insert(out.end(), own.begin(), own.end());
  // The five types that have this attribute are the ones some other type holds in an owned
  // collection: EventConfig, StageStatus, Progress, InstanceLog and InstanceStatus. A type newly
  // put in such a collection probably needs the flag set in its row.
  if (fwkKey) out.push_back({"fwkKey", 0, fwkKeyK, "Name", "-"});
  return out;
}

// Rows are looked up by descriptor, so their order is free, but their number must equal that of
// the registered types. Own ids start at 258 or above for entities, at 2 for values and constants,
// and at 0 for enumerations.
std::vector<TypeDecls> expectedDeclarations() {
  using namespace Stage;
  return {
      {EventConfig::_fwkType(), framework({{"stage", 258, nameK, "Name", "-"},
                                           {"agent", 259, ctorArgK, "String8", "-"},
                                           {"uid", 260, derivedK, "String8", "-"},
                                           {"complete", 261, valueCollK, "bool", "String8"},
                                           {"error", 262, valueCollK, "unsigned int", "String8"},
                                           {"dependency", 263, valueCollK, "bool", "String8"},
                                           {"timeout", 264, scalarK, "double", "-"},
                                           {"critical", 265, scalarK, "bool", "-"},
                                           {"autoCompleteTimeout", 266, scalarK, "double", "-"},
                                           {"enableAutoComplete", 267, scalarK, "bool", "-"}},
                                          true)},
      {AgentConfig::_fwkType(), framework({{"agent", 258, nameK, "Name", "-"},
                                           {"event", 259, ownedK, "EventConfig", "Name"}},
                                          false)},
      {Config::_fwkType(), framework({{"stageClass", 258, scalarK, "String8", "-"},
                                      {"application", 259, scalarK, "String8", "-"},
                                      {"agentDir", 260, refK, "Dir", "-"},
                                      {"stageTimeoutIsFatal", 261, scalarK, "bool", "-"},
                                      {"enabled", 262, valueCollK, "bool", "String8"},
                                      {"suspended", 263, valueCollK, "bool", "String8"},
                                      {"globalStageCompletionTimeout", 264, scalarK, "double", "-"},
                                      {"resetMode", 265, scalarK, "ResetMode", "-"},
                                      {"reloadCauseDesc", 266, scalarK, "String8", "-"}},
                                     false)},
      {StageStatus::_fwkType(), framework({{"stage", 258, nameK, "Name", "-"},
                                           {"dependency", 259, valueCollK, "bool", "String8"},
                                           {"event", 260, refCollK, "EventConfig", "String8"},
                                           {"timeout", 261, scalarK, "double", "-"},
                                           {"critical", 262, scalarK, "bool", "-"}},
                                          true)},
      {Progress::_fwkType(), framework({{"instanceName", 258, nameK, "Name", "-"},
                                        {"stage", 259, valueCollK, "bool", "String8", 3}},
                                       true)},
      {ProgressDir::_fwkType(),
       framework({{"progress", 258, ownedK, "Progress", "Name", 0x23}}, false)},
      {StageInstance::_fwkType(), {{"defaultName", 2, constantK, "Name", "-"}}},
      {LogEntry::_fwkType(),
       {{"timestamp", 2, fieldK, "double", "-"}, {"msg", 3, fieldK, "String8", "-"}}},
      {InstanceLog::_fwkType(),
       framework({{"log", 259, queueK, "LogEntry", "unsigned int"}}, true)},
      {Log::_fwkType(), framework({{"instanceLog", 258, ownedK, "InstanceLog", "Name"}}, false)},
      {InstanceStatus::_fwkType(), framework({{"instanceName", 258, nameK, "Name", "-"},
                                              {"activeStage", 259, refCollK, "StageStatus", "Name"},
                                              {"progress", 260, refK, "Progress", "-"},
                                              {"complete", 261, scalarK, "bool", "-"},
                                              {"suspended", 262, scalarK, "bool", "-"}},
                                             true)},
      {Status::_fwkType(), framework({{"stage", 258, ownedK, "StageStatus", "Name"},
                                      {"instStatus", 259, ownedK, "InstanceStatus", "Name"},
                                      {"sorted", 260, scalarK, "bool", "-"}},
                                     false)},
      {StageInfo::_fwkType(),
       {{"stageClass", 2, fieldK, "String8", "-"},
        {"stage", 3, fieldK, "String8", "-"},
        {"hash", 4, computedK, "unsigned int", "-"}}},
      {StageGlobalConfig::_fwkType(),
       framework({{"doNotStartStage", 258, valueCollK, "bool", "StageInfo"}}, false)},
      {FatalErrorConstants::_fwkType(),
       {{"primaryPersistentFs", 2, constantK, "String8", "-"},
        {"secondaryPersistentFs", 3, constantK, "String8", "-"},
        {"persistedInfoBytesNeeded", 4, constantK, "unsigned int", "-"},
        {"reservedBytesFree", 5, constantK, "unsigned int", "-"},
        {"syslogDir", 6, constantK, "String8", "-"},
        {"coreDir", 7, constantK, "String8", "-"},
        {"agentLogDir", 8, constantK, "String8", "-"},
        {"wyxPStorePathEnv", 9, constantK, "String8", "-"},
        {"wyxPStorePathDefault", 10, constantK, "String8", "-"},
        {"wyxPStoreFileName", 11, constantK, "String8", "-"}}},
      {FatalError::_fwkType_ResetMode(),
       {{"none", 0, enumeratorK, "ResetMode", "-"},
        {"resetLocal", 1, enumeratorK, "ResetMode", "-"},
        {"resetAll", 2, enumeratorK, "ResetMode", "-"}}},
      {FatalError::_fwkType(), framework({{"requestReboot", 258, scalarK, "ResetMode", "-"},
                                          {"rebootReason", 259, scalarK, "String8", "-"},
                                          {"reloadCauseDesc", 260, scalarK, "String8", "-"}},
                                         false)},
      {FatalErrorGlobalConfig::_fwkType_Action(),
       {{"ignore", 0, enumeratorK, "Action", "-"}, {"reload", 1, enumeratorK, "Action", "-"}}},
      {FatalErrorGlobalConfig::_fwkType(),
       framework({{"action", 258, scalarK, "Action", "-"}}, false)},
      {PersistentRestartLogSm::_fwkType(),
       {{"vekFwkActivity", 0, {0x8000001, 0x400, 0, false}, "ActivityConfig", "-"},
        {"initialized", 130, {0x220103, 0x400, 2, false}, "bool", "-"},
        {"handleInitialized", 131, {0x20001, 0x400, 8, false}, "void*", "-"},
        {"hasNotificationActiveIs", 0, functionK, "void*", "-"},
        {"vekDoZombieReactors", 0, functionK, "void*", "-"}}},
      {PersistentRestartLogConstants::_fwkType(),
       {{"primaryPersistentFs", 2, constantK, "String8", "-"},
        {"secondaryPersistentFs", 3, constantK, "String8", "-"},
        {"simulationPersistentFsEnv", 4, constantK, "String8", "-"},
        {"persistentRestartPath", 5, constantK, "String8", "-"}}},
  };
}

std::string typeName(const VekType* t) { return t ? t->name().string() : "-"; }

// Splits the attributes of each registered type into copies from the base and own declarations,
// then compares the own ones field by field with the table.
TEST_F(ReadyLoad, EveryDeclarationCarriesTheTabledValues) {
  const auto expected = expectedDeclarations();
  ASSERT_EQ(registry().types().size(), expected.size());
  for (const auto& t : expected) {
    const auto* record = registry().typeRecord(t.type);
    ASSERT_NE(record, nullptr) << t.type->name();
    std::vector<Vek::Ptr<const Vek::VekAttr>> own;
    std::size_t inherited = 0;
    for (const auto& a : record->attrs) {
      if (a->copiedFrom()) {
        // Since a copy may not follow an own declaration, the list of own ones must still be empty
        // whenever a copy turns up.
        EXPECT_EQ(own.size(), 0u) << "inherited copies come first: " << t.type->name();
        ++inherited;
      } else {
        own.push_back(a);
      }
    }
    // An entity type copies the complete attribute queue of the framework's entity type; any other
    // type has no copies. The count is taken from that queue, so it follows changes in the
    // framework.
    EXPECT_EQ(inherited, t.type->isEntity() ? Vek::Entity::_fwkType()->attributeQ().size() : 0u);
    ASSERT_EQ(own.size(), t.decls.size()) << t.type->name();
    for (std::size_t i = 0; i < own.size(); ++i) {
      const Decl& d = t.decls[i];
      const Vek::VekAttr& a = *own[i];
      const std::string where = t.type->name().string() + "." + d.name;
      EXPECT_EQ(a.name(), d.name) << where;
      EXPECT_EQ(a.attributeId(), d.id) << where;
      EXPECT_EQ(a.flags().first, d.kind.first) << where;
      EXPECT_EQ(a.flags().second, d.kind.second) << where;
      EXPECT_EQ(a.introspectionFlags().value(), d.intro == 0xff ? d.kind.intro : d.intro) << where;
      EXPECT_EQ(typeName(a.valueType()), d.value) << where;
      EXPECT_EQ(typeName(a.keyType()), d.key) << where;
      // The attribute must name the registered type itself as its owner.
      EXPECT_EQ(a.owner(), t.type) << where;
    }
  }
}

// Covers the attributes that hold entities in a collection. The owned ones list the constructor
// arguments for a new member, while the reference collections, event of StageStatus and
// activeStage of InstanceStatus, have none. The anchor is independent of ownership: activeStage
// has one and event of StageStatus does not.
TEST_F(ReadyLoad, NodeAttributesCarryTheirCollectionSettings) {
  struct Case {
    const VekType* owner;
    const char* name;
    const char* anchor;  // the anchor's name, or nullptr
    const char* keyAttr;
    std::vector<std::string> args;
    bool owned;
  };
  using namespace Stage;
  const Case cases[] = {
      {AgentConfig::_fwkType(),
       "event",
       "name",
       "name",
       {"name:Vek::Name", "agent:Vek::String"},
       true},
      {StageStatus::_fwkType(), "event", nullptr, "agent", {}, false},
      {ProgressDir::_fwkType(), "progress", "name", "name", {"name:Vek::Name"}, true},
      {Log::_fwkType(), "instanceLog", "name", "name", {"name:Vek::Name"}, true},
      {InstanceStatus::_fwkType(), "activeStage", "name", "name", {}, false},
      {Status::_fwkType(), "stage", "name", "name", {"name:Vek::Name"}, true},
      {Status::_fwkType(), "instStatus", "name", "name", {"name:Vek::Name"}, true},
  };
  for (const auto& c : cases) {
    auto a = c.owner->typeAttr()->attr(Vek::Name(c.name));
    ASSERT_TRUE(a) << c.name;
    const std::string where = c.owner->name().string() + "." + c.name;
    if (c.anchor) {
      ASSERT_NE(a->anchor(), nullptr) << where;
      EXPECT_EQ(a->anchor()->name(), c.anchor);
      // The anchor is an attribute of the type that has the collection, not of the members' type.
      EXPECT_EQ(a->anchor()->owner(), c.owner);
    } else {
      EXPECT_EQ(a->anchor(), nullptr) << where;
    }
    EXPECT_EQ(a->keyAttrName(), c.keyAttr) << where;
    std::vector<std::string> args;
    // Argument names and types are parallel queues, joined here by index as in
    // "agent:Vek::String".
    for (std::size_t i = 0; i < a->argNameQ().size(); ++i) {
      args.push_back(a->argNameQ()[i].string() + ":" + a->argTypeQ()[i].string());
    }
    EXPECT_EQ(args, c.args) << where;
    EXPECT_EQ(a->hasOwnedCollectionSetting(), c.owned) << where;
  }
  // These two collections are the ones whose rows in the declaration table carry their own
  // introspection value.
  EXPECT_EQ(Progress::_fwkType()->defaultCollection()->name(), "stage");
  EXPECT_EQ(ProgressDir::_fwkType()->defaultCollection()->name(), "progress");
  EXPECT_EQ(FatalError::_fwkType_ResetMode()->valAttr(),
            FatalError::_fwkType_ResetMode()->typeAttr()->attr(Vek::Name("value")).ptr());
}

// Constructor arguments are a subset of the declared attributes: StageInfo declares stageClass,
// stage and hash, but the computed hash is not an argument. The state machine is neither an entity
// nor a value, so the two questions are not opposites.
TEST_F(ReadyLoad, TypesKnowTheirKindAndConstructorArguments) {
  using namespace Stage;
  auto args = [](const VekType* t) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < t->constructorArgNameQ().size(); ++i) {
      out.push_back(t->constructorArgNameQ()[i].string() + ":" +
                    t->constructorArgTypeQ()[i].string());
    }
    return out;
  };
  EXPECT_EQ(args(EventConfig::_fwkType()),
            (std::vector<std::string>{"name:Vek::Name", "agent:Vek::String"}));
  EXPECT_EQ(args(LogEntry::_fwkType()),
            (std::vector<std::string>{"timestamp:Vek::Seconds", "msg:Vek::String"}));
  EXPECT_EQ(args(StageInfo::_fwkType()),
            (std::vector<std::string>{"stageClass:Vek::String", "stage:Vek::String"}));
  EXPECT_TRUE(args(StageInstance::_fwkType()).empty());
  EXPECT_TRUE(Config::_fwkType()->isEntity());
  EXPECT_TRUE(LogEntry::_fwkType()->isValue());
  EXPECT_TRUE(FatalError::_fwkType_ResetMode()->isEnumType());
  EXPECT_FALSE(PersistentRestartLogSm::_fwkType()->isEntity());
  EXPECT_FALSE(PersistentRestartLogSm::_fwkType()->isValue());
  EXPECT_TRUE(PersistentRestartLogSm::_fwkType()->hasGenericIfSupport());
  EXPECT_EQ(Config::_fwkType()->size(), sizeof(Config));
}

// With registration at load, the queue is sorted by name within a unit: the types of Stage from
// AgentConfig to Status, then the two of FatalError. It thus differs from the event log, where
// EventConfig comes first and FatalError is nested inside Config. The counterpart for the other
// scenarios expects publication order.
TEST_F(ReadyLoad, EntityTypesJoinTheDerivedQueueInCreationOrder) {
  EXPECT_EQ(names(Vek::Entity::_fwkType()->derivedTypeQ()),
            (std::vector<std::string>{"AgentConfig", "Config", "EventConfig", "InstanceLog",
                                      "InstanceStatus", "Log", "Progress", "ProgressDir",
                                      "StageGlobalConfig", "StageStatus", "Status", "FatalError",
                                      "FatalErrorGlobalConfig"}));
}

// A handle must be the very attribute object found by name in the type's attribute table, so
// addresses are compared.
TEST_F(ReadyLoad, HandlesPointAtTheDeclaredAttributes) {
  struct Case {
    const VekType* type;
    const Vek::VekAttr* (*handle)(Vek::AttributeId);
    std::vector<std::pair<Vek::AttributeId, const char*>> ids;
  };
  using namespace Stage;
  const Case cases[] = {
      {EventConfig::_fwkType(),
       &EventConfig::vekAttrHandle,
       {{6, "isNondestructing"},
        {261, "complete"},
        {262, "error"},
        {263, "dependency"},
        {264, "timeout"},
        {265, "critical"},
        {266, "autoCompleteTimeout"},
        {267, "enableAutoComplete"}}},
      {Config::_fwkType(),
       &Config::vekAttrHandle,
       {{6, "isNondestructing"}, {260, "agentDir"}, {265, "resetMode"}, {266, "reloadCauseDesc"}}},
      {InstanceLog::_fwkType(),
       &InstanceLog::vekAttrHandle,
       {{6, "isNondestructing"}, {259, "log"}}},
      {Status::_fwkType(),
       &Status::vekAttrHandle,
       {{258, "stage"}, {259, "instStatus"}, {260, "sorted"}}},
      {FatalErrorGlobalConfig::_fwkType(),
       &FatalErrorGlobalConfig::vekAttrHandle,
       {{258, "action"}}},
  };
  for (const auto& c : cases) {
    for (const auto& [id, name] : c.ids) {
      const Vek::VekAttr* h = c.handle(id);
      ASSERT_NE(h, nullptr) << name;
      EXPECT_EQ(h, c.type->typeAttr()->attr(Vek::Name(name)).ptr()) << name;
    }
  }
  EXPECT_EQ(InstanceLog::vekAttrHandle(258), nullptr);  // logMetadata is not declared
  EXPECT_EQ(EventConfig::vekAttrHandle(258), nullptr);  // the name is not sent
  // Config does declare attribute 154, so being declared is not enough to have a handle. The
  // inherited-looking id 6 does have one in the same type.
  EXPECT_EQ(Config::vekAttrHandle(154), nullptr);
}

// Loading has already run the four initializers, so calling them again must leave the event log as
// long as it was.
TEST_F(ReadyLoad, EachUnitRegistersOnceAndCountedTypesForceTheirPointers) {
  const auto before = registry().events().size();
  Stage::vekInitStage();
  Stage::vekInitFatalError();
  Stage::vekInitPersistentRestartLogSm();
  Stage::vekInitPersistentRestartLog();
  EXPECT_EQ(registry().events().size(), before);
  // Twice for each of the 13 entity types and the state machine, and twice for the
  // framework's entity type in each of the units Stage and FatalError.
  EXPECT_EQ(Vek::forcePointerAccessHCount(), 2u * 14 + 2u * 2);
}

// -- registry not attached and enabled at load -----------------------------------------

TEST_F(UnreadyLoad, NothingIsRegisteredNowOrLater) {
  // Attaches an enabled registry after the load and then uses the types in several ways. The
  // registry has to stay empty, because registration is not made up for later.
  auto reactor = Vek::IntrospectionReactor::global();
  EXPECT_FALSE(reactor->attachedAndEnabled());
  auto late = Vek::make<Vek::IntrospectionRegistry>();
  late->enabledIs(true);
  reactor->registryIs(late);
  // After the load only the caches are read: no accessor attempts a registration again.
  for (const auto& d : all()) EXPECT_EQ(d.type, VekType::typeNode(Vek::Name(d.qualified)));
  // Asking an instance for its type is one more way to reach the descriptor, and it must not start
  // a registration either.
  Stage::configFactory("c")->fwkType();
  EXPECT_TRUE(late->events().empty());
  EXPECT_EQ(Vek::forcePointerAccessHCount(), 0u);
  // Id 258 is stageClass in the declaration table. With nothing registered there is no attribute
  // object for the handle to point at, so callers must expect null in this scenario.
  EXPECT_EQ(Stage::Config::vekAttrHandle(258), nullptr);
  EXPECT_EQ(Stage::Config::_fwkType()->attributeQ().size(), 0u);
}

// Types join the queue of their base even when nothing is registered. The order is that of the
// entity rows in all(), with the other rows left out.
TEST_F(UnreadyLoad, EntityTypesJoinTheDerivedQueueInPublicationOrder) {
  EXPECT_EQ(
      names(Vek::Entity::_fwkType()->derivedTypeQ()),
      (std::vector<std::string>{"EventConfig", "AgentConfig", "Config", "StageStatus", "Progress",
                                "ProgressDir", "InstanceLog", "Log", "InstanceStatus", "Status",
                                "StageGlobalConfig", "FatalError", "FatalErrorGlobalConfig"}));
}

}  // namespace
