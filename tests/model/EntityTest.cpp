/*
 * Drives the Stage entities through their factories and mutators and checks what they store, whom
 * they notify and how they answer for attribute ids and enum conversions. The ConfigTest fixture
 * owns one Config and a list of strings; recorders attached to that Config write hook calls and
 * exception reports to the list, so one comparison checks both which hooks ran and in what order.
 * A recorder can be armed to change state or throw inside a hook, which is how the tests reach the
 * middle of a notification pass. The plain tests compare defaults, names and exceptions directly.
 */
#include <Stage/FatalError.h>
#include <Stage/Stage.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using Stage::Config;

// Records every scalar hook of a Config, and can run code or throw inside one.
struct ConfigRecorder : Config::Notifiee {
  std::vector<std::string>* log;
  std::string tag;
  // Runs once, at the next hook, and has to be set again for another run; `fail` below stays in
  // force until it is cleared.
  std::function<void()> action;
  bool fail = false;
  // Makes the exception report itself throw, which ends the pass instead of letting it go on to
  // the next reactor.
  bool failReport = false;

  ConfigRecorder(std::vector<std::string>* l, std::string t) : log(l), tag(std::move(t)) {}

  // The line is logged first, so a hook that throws still leaves its trace. The action is taken
  // out of the member before it runs: if it mutates the Config and a hook of this recorder is
  // entered again, the nested call finds it empty and does not repeat it.
  void hit(const char* hook) {
    log->push_back(tag + ":" + hook);
    if (action) std::exchange(action, nullptr)();
    if (fail) throw std::runtime_error("hook failed");
  }
  void onIsNondestructing() override { hit("isNondestructing"); }
  void onStageClass() override { hit("stageClass"); }
  void onApplication() override { hit("application"); }
  void onAgentDir() override { hit("agentDir"); }
  void onStageTimeoutIsFatal() override { hit("stageTimeoutIsFatal"); }
  void onGlobalStageCompletionTimeout() override { hit("globalStageCompletionTimeout"); }
  void onResetMode() override { hit("resetMode"); }
  void onReloadCauseDesc() override { hit("reloadCauseDesc"); }
  void onZeroReferences() override { hit("zeroReferences"); }
  void onNotificationException(Vek::AttributeId id) override {
    log->push_back(tag + ":exception " + std::to_string(id));
    if (failReport) throw std::runtime_error("report failed");
  }
};

class ConfigTest : public ::testing::Test {
 protected:
  // The caller must keep the returned pointer: the Config's reactor list holds no counted
  // reference, so dropping the pointer takes the recorder off the list. Recorders are called in
  // the order they were attached, and the expected logs depend on that.
  Vek::Ptr<ConfigRecorder> reactor(const std::string& tag) {
    auto r = Vek::make<ConfigRecorder>(&log, tag);
    r->isRegisteredNotifieeIs(true);
    r->notifierIs(config);
    return r;
  }

  Vek::Ptr<Config> config = Stage::configFactory("cfg");
  std::vector<std::string> log;
};

TEST_F(ConfigTest, FactoryGivesAFreshEntityWithItsDefaults) {
  EXPECT_EQ(config->references(), 1u);
  EXPECT_FALSE(config->parent());
  EXPECT_EQ(config->name(), "cfg");
  EXPECT_EQ(config->stageClass(), "");
  EXPECT_EQ(config->application(), "");
  EXPECT_FALSE(config->agentDir());
  EXPECT_FALSE(config->stageTimeoutIsFatal());
  EXPECT_EQ(config->globalStageCompletionTimeout(), 0.0);
  EXPECT_EQ(config->resetMode(), Stage::FatalError::resetLocal);
  EXPECT_EQ(config->reloadCauseDesc(), "Fatal error during 'reload hitless'.");
  EXPECT_EQ(config->reloadCauseDesc().size(), 36u);
  EXPECT_TRUE(config->vekHasAttrLogInterface());
  EXPECT_EQ(config->vekReactorList().count(), 0u);
}

TEST(EntityDefaultsTest, EveryTypeStartsWithTheCatalogueDefaults) {
  auto event = Vek::make<Stage::EventConfig>("boot", "agentA");
  EXPECT_EQ(event->stage(), "boot");
  EXPECT_EQ(event->agent(), "agentA");
  EXPECT_EQ(event->uid(), "boot:agentA");
  EXPECT_EQ(event->timeout(), 1.0);
  EXPECT_TRUE(event->critical());
  EXPECT_EQ(event->autoCompleteTimeout(), 10.0);
  EXPECT_FALSE(event->enableAutoComplete());
  // The uid is the stage, a colon and the agent, so an empty agent still leaves the colon.
  EXPECT_EQ(Vek::make<Stage::EventConfig>("boot", "")->uid(), "boot:");

  auto stage = Stage::stageStatusFactory("s1");
  EXPECT_EQ(stage->stage(), "s1");
  EXPECT_EQ(stage->timeout(), 0.0);
  EXPECT_FALSE(stage->critical());

  auto inst = Vek::make<Stage::InstanceStatus>("i1");
  EXPECT_EQ(inst->instanceName(), "i1");
  EXPECT_FALSE(inst->progress());
  EXPECT_FALSE(inst->complete());
  EXPECT_FALSE(inst->suspended());

  EXPECT_EQ(Stage::progressFactory("p")->instanceName(), "p");
  EXPECT_EQ(Stage::agentConfigFactory("a")->agent(), "a");
  EXPECT_FALSE(Stage::statusFactory("st")->sorted());

  auto fatal = Stage::fatalErrorFactory("f");
  EXPECT_EQ(fatal->requestReboot(), Stage::FatalError::none);
  EXPECT_EQ(fatal->rebootReason(), "");
  EXPECT_EQ(fatal->reloadCauseDesc(), "Fatal error during 'reload hitless'.");
  EXPECT_EQ(Stage::fatalErrorGlobalConfigFactory("g")->action(),
            Stage::FatalErrorGlobalConfig::reload);

  const std::function<Vek::Ptr<Vek::Entity>()> factories[] = {
      [] { return Stage::progressDirFactory("pd"); },
      [] { return Stage::instanceLogFactory("il"); }, [] { return Stage::logFactory("l"); },
      [] { return Stage::stageGlobalConfigFactory("sg"); }};
  for (const auto& factory : factories) {
    Vek::Ptr<Vek::Entity> e = factory();
    EXPECT_EQ(e->references(), 1u);
    EXPECT_FALSE(e->parent());
  }
}

// A mutator compares the new value with the stored one; if they are equal it stays silent,
// otherwise it stores and notifies once. The steps are one sequence on one Config, so a step's
// expected result depends on what the earlier ones left: 2.5 notifies over NaN and is silent over
// 2.5. A step added in the middle can change the results of those after it.
TEST_F(ConfigTest, UnchangedValuesAreSilentAndChangesNotifyOnce) {
  auto r = reactor("r");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto dir = Vek::dirFactory("agents");
  struct Step {
    std::function<void()> mutate;
    bool notifies;
  };
  const Step steps[] = {
      {[&] { config->stageClassIs(Vek::String8(std::string("x"))); }, true},
      {[&] { config->stageClassIs(Vek::String8(std::string("x"))); },
       false},  // same bytes, new block
      {[&] { config->stageClassIs(""); }, true},
      {[&] { config->globalStageCompletionTimeoutIs(-0.0); }, false},  // -0.0 equals 0.0
      {[&] { config->globalStageCompletionTimeoutIs(nan); }, true},
      {[&] { config->globalStageCompletionTimeoutIs(nan); }, true},  // NaN over NaN changes
      {[&] { config->globalStageCompletionTimeoutIs(2.5); }, true},
      {[&] { config->globalStageCompletionTimeoutIs(2.5); }, false},
      {[&] { config->stageTimeoutIsFatalIs(false); }, false},
      {[&] { config->stageTimeoutIsFatalIs(true); }, true},
      {[&] { config->resetModeIs(Stage::FatalError::resetLocal); }, false},
      {[&] { config->resetModeIs(static_cast<Stage::FatalError::ResetMode>(7)); }, true},
      {[&] { config->agentDirIs(nullptr); }, false},  // null over null
      {[&] { config->agentDirIs(dir); }, true},
      {[&] { config->agentDirIs(dir); }, false},  // same target
      {[&] { config->agentDirIs(nullptr); }, true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    log.clear();
    steps[i].mutate();
    EXPECT_EQ(log.size(), steps[i].notifies ? 1u : 0u) << "step " << i;
  }
  EXPECT_EQ(config->resetMode(), 7u);  // stored without a range check
  EXPECT_EQ(dir->references(), 1u);    // the reference went with the last change
  EXPECT_EQ(config->globalStageCompletionTimeout(), 2.5);
}

TEST_F(ConfigTest, StoredTextIsSharedNotCopied) {
  Vek::String8 text("shared");
  config->applicationIs(text);
  EXPECT_TRUE(config->application().sharesData(text));
}

TEST_F(ConfigTest, NegativeZeroOverZeroKeepsTheStoredSign) {
  // Since -0.0 == 0.0, the mutator sees no change and does not store, so the clear sign bit of the
  // default survives. An equality check could not tell the two zeros apart, hence signbit.
  config->globalStageCompletionTimeoutIs(-0.0);
  EXPECT_FALSE(std::signbit(config->globalStageCompletionTimeout()));
}

// The exception from a's hook is caught and handed to a's own onNotificationException, then the
// pass moves on to b. The Config's own attribute ids start at 258 with stageClass; zeroReferences
// and isNondestructing are reported as 5 and 6.
TEST_F(ConfigTest, FailingHookIsReportedWithItsIdAndThePassGoesOn) {
  auto a = reactor("a");
  auto b = reactor("b");
  a->fail = true;
  config->stageClassIs("new");
  EXPECT_EQ(log, (std::vector<std::string>{"a:stageClass", "a:exception 258", "b:stageClass"}));
  EXPECT_EQ(config->stageClass(), "new");

  log.clear();
  config->zeroReferencesIs(false);
  config->isNondestructingIs(true);
  EXPECT_EQ(
      log, (std::vector<std::string>{"a:zeroReferences", "a:exception 5", "b:zeroReferences",
                                     "a:isNondestructing", "a:exception 6", "b:isNondestructing"}));
}

// The hook sees guard 0 although the caller set 16, and the report sees the caller's 16 again, so
// the guard around a hook has ended before the report is made. The report of a only logs; the
// override in b records the second number.
TEST_F(ConfigTest, HooksRunUnderAnExpectGuardAndReportsOutsideIt) {
  auto a = reactor("a");
  std::vector<int> guards;
  a->action = [&] { guards.push_back(Vek::Expect::current()); };
  a->fail = true;
  struct Report : ConfigRecorder {
    using ConfigRecorder::ConfigRecorder;
    std::vector<int>* guards = nullptr;
    void onNotificationException(Vek::AttributeId) override {
      guards->push_back(Vek::Expect::current());
    }
  };
  auto b = Vek::make<Report>(&log, "b");
  b->guards = &guards;
  b->fail = true;
  b->isRegisteredNotifieeIs(true);
  b->notifierIs(config);
  {
    Vek::Expect outer(16);
    config->stageClassIs("x");
  }
  EXPECT_EQ(guards, (std::vector<int>{0, 16}));  // a's hook, then b's report
}

// The report's exception leaves through the mutator to the caller. The value was stored before the
// pass, so "x" stays although b never hears of it. Id 266 is reloadCauseDesc, the ninth attribute
// counting from 258.
TEST_F(ConfigTest, ThrowingReportEndsThePassAndLeavesTheMutator) {
  auto a = reactor("a");
  auto b = reactor("b");
  a->fail = true;
  a->failReport = true;
  EXPECT_THROW(config->reloadCauseDescIs("x"), std::runtime_error);
  EXPECT_EQ(log, (std::vector<std::string>{"a:reloadCauseDesc", "a:exception 266"}));
  EXPECT_EQ(config->reloadCauseDesc(), "x");
  EXPECT_EQ(a->references(), 1u);  // the snapshot's references went
  EXPECT_EQ(b->references(), 1u);
}

// The action clears the test's only pointer to b while the pass is still at a. From then on b is
// neither called nor listed, so the list goes from 3 reactors to 2, and c is still reached.
TEST_F(ConfigTest, ReactorLetGoDuringThePassIsNotCalled) {
  auto a = reactor("a");
  auto b = reactor("b");
  auto c = reactor("c");
  a->action = [&] { b = nullptr; };
  config->stageClassIs("v");
  EXPECT_EQ(log, (std::vector<std::string>{"a:stageClass", "c:stageClass"}));
  EXPECT_EQ(config->vekReactorList().count(), 2u);
}

// The outer call stores "outer" and calls a, whose action stores "inner" and starts a complete
// second pass over a and b. Only then does the first pass reach b, which is therefore told twice
// and reads "inner" both times.
TEST_F(ConfigTest, NestedMutationRunsItsOwnPassAndLaterReactorsSeeTheNewValue) {
  auto a = reactor("a");
  auto b = reactor("b");
  a->action = [&] { config->stageClassIs("inner"); };
  config->stageClassIs("outer");
  EXPECT_EQ(log, (std::vector<std::string>{"a:stageClass", "a:stageClass", "b:stageClass",
                                           "b:stageClass"}));
  EXPECT_EQ(config->stageClass(), "inner");
}

TEST_F(ConfigTest, NondestructingStateNotifiesOnlyOnChange) {
  auto r = reactor("r");
  config->isNondestructingIs(false);
  EXPECT_TRUE(log.empty());
  config->isNondestructingIs(true);
  config->isNondestructingIs(true);
  EXPECT_TRUE(config->isNondestructing());
  EXPECT_EQ(log, (std::vector<std::string>{"r:isNondestructing"}));
}

TEST_F(ConfigTest, WithoutReactorsMutatorsOnlyStore) {
  config->stageClassIs("a");
  // Telling the entity that it has no references does not release it: the count stays at 1.
  config->zeroReferencesIs(true);
  EXPECT_EQ(config->stageClass(), "a");
  EXPECT_EQ(config->references(), 1u);
}

// A type's own attribute ids run without a gap from 258 in the order listed here, so these lists
// must follow the order of the attributes. An id that the type does not name gets the framework's
// answer.
TEST(AttributeStringTest, EveryTypeNamesExactlyItsOwnAttributes) {
  struct Case {
    Vek::Ptr<Vek::Entity> entity;
    std::vector<const char*> names;  // from id 258 upward; nullptr: not named
  };
  const Case cases[] = {
      {Vek::make<Stage::EventConfig>("e", "a"),
       {"stage", "agent", "uid", "complete", "error", "dependency", "timeout", "critical",
        "autoCompleteTimeout", "enableAutoComplete"}},
      {Stage::agentConfigFactory("x"), {"agent", "event"}},
      {Stage::configFactory("x"),
       {"stageClass", "application", "agentDir", "stageTimeoutIsFatal", "enabled", "suspended",
        "globalStageCompletionTimeout", "resetMode", "reloadCauseDesc"}},
      {Stage::stageStatusFactory("x"), {"stage", "dependency", "event", "timeout", "critical"}},
      {Stage::progressFactory("x"), {"instanceName", "stage"}},
      {Stage::progressDirFactory("x"), {"progress"}},
      {Stage::instanceLogFactory("x"), {nullptr, "log"}},
      {Stage::logFactory("x"), {"instanceLog"}},
      {Vek::make<Stage::InstanceStatus>("x"),
       {"instanceName", "activeStage", "progress", "complete", "suspended"}},
      {Stage::statusFactory("x"), {"stage", "instStatus", "sorted"}},
      {Stage::stageGlobalConfigFactory("x"), {"doNotStartStage"}},
      {Stage::fatalErrorFactory("x"), {"requestReboot", "rebootReason", "reloadCauseDesc"}},
      {Stage::fatalErrorGlobalConfigFactory("x"), {"action"}},
  };
  const Vek::Dir framework("fwk");  // the framework's own answers
  for (const auto& c : cases) {
    // For Config the nine names take 258 to 266, and the check after the loop asks for 267, the
    // first id past its own.
    Vek::AttributeId id = 258;
    for (const char* name : c.names) {
      Vek::String8 expected = name ? Vek::String8(name) : framework.attributeString(id);
      EXPECT_EQ(c.entity->attributeString(id), expected) << c.entity->name() << " " << id;
      ++id;
    }
    EXPECT_EQ(c.entity->attributeString(id), framework.attributeString(id)) << c.entity->name();
    for (Vek::AttributeId other : {0, 5, 6, 154, 257, -258}) {
      EXPECT_EQ(c.entity->attributeString(other), framework.attributeString(other));
    }
  }
}

// Unlike resetModeIs, which stores 7 unchecked, these conversions refuse an unknown value with a
// RangeException. Names must match exactly: "ResetAll" fails on its capital letter and " reload"
// on its leading space.
TEST(EnumTest, ConversionsFromNumbersAndNames) {
  using FE = Stage::FatalError;
  using GC = Stage::FatalErrorGlobalConfig;
  EXPECT_EQ(FE::ResetModeInstance(2u), FE::resetAll);
  EXPECT_EQ(FE::ResetModeInstance(Vek::String8("resetLocal")), FE::resetLocal);
  EXPECT_EQ(GC::ActionInstance(0u), GC::ignore);
  EXPECT_EQ(GC::ActionInstance(Vek::String8("reload")), GC::reload);
  struct Bad {
    std::function<void()> call;
    // A refused number reports the enum with its class name in front, a refused name reports the
    // enum alone.
    const char* message;
  };
  const Bad bad[] = {
      {[] { FE::ResetModeInstance(3u); }, "FatalError::ResetMode"},
      {[] { GC::ActionInstance(2u); }, "FatalErrorGlobalConfig::Action"},
      {[] { FE::ResetModeInstance(Vek::String8("ResetAll")); }, "ResetMode"},
      {[] { GC::ActionInstance(Vek::String8(" reload")); }, "Action"},
      {[] { GC::ActionInstance(Vek::String8("")); }, "Action"},
  };
  for (const auto& b : bad) {
    try {
      b.call();
      ADD_FAILURE() << "no exception for " << b.message;
    } catch (const Vek::RangeException& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

}  // namespace
