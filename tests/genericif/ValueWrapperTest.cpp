// The generic wrappers of the value types, the enums and the restart-log types, reached
// through their descriptors: attribute operations, comparisons, errors, list
// constructors and the text forms.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <Vek/Exception.h>
#include <Vek/GenericIf.h>
#include <Vek/Log.h>
#include <Vek/ObjectRef.h>
#include <Vek/Registry.h>
#include <Vek/String.h>
#include <Vek/Text.h>

#include <Stage/FatalError.h>
#include <Stage/PersistentRestartLog.h>
#include <Stage/Stage.h>

#include "GenericIf/ValueWrappers.h"
#include "TestNames.h"
#include "ThrownMessage.h"

namespace {

namespace fs = std::filesystem;

using Stage::FatalError;
using Stage::FatalErrorConstants;
using Stage::FatalErrorGlobalConfig;
using Stage::LogEntry;
using Stage::PersistentRestartLogConstants;
using Stage::PersistentRestartLogSm;
using Stage::StageInfo;
using Stage::StageInstance;
using Vek::GenericIf;
using Vek::Ptr;
using Vek::String8;
using Op = GenericIf::AttributeOp;
using Index = Ptr<const GenericIf>;
using Wrapper = Ptr<GenericIf>;

// A wrapper of a copy of v made by the descriptor t.
template <class T>
Wrapper wrap(const Vek::VekType* t, const T& v, bool isConst = false) {
  // The cast selects the overload that takes the address of a value, as opposed to those that take
  // text or an argument list. The address is read through t, so t has to be the descriptor of T.
  return t->genericIf(static_cast<const void*>(&v), isConst);
}
Wrapper wrap(const StageInfo& v, bool isConst = false) {
  return wrap(StageInfo::_fwkType(), v, isConst);
}
Wrapper wrap(const LogEntry& v, bool isConst = false) {
  return wrap(LogEntry::_fwkType(), v, isConst);
}
Wrapper wrapString(const char* s) { return GenericIf::wrapValue(String8(s), false); }
Wrapper wrapDouble(double d) { return GenericIf::wrapValue(d, false); }

// A null element counts as an element: list({nullptr}) has size 1, while list() has size 0. The
// error cases rely on that difference.
Ptr<GenericIf::List_> list(std::initializer_list<Wrapper> elements = {}) {
  return GenericIf::List_::genericIfIs(GenericIf::List(elements));
}

// Runs one operation on one attribute. Attribute 0 stands for the wrapped value itself. The index
// carries whatever the operation takes besides a new value: the right operand of a comparison or
// the argument list of a call. The value is what a set would store.
Wrapper run(GenericIf& w, Vek::AttributeId attr, Op::OpId op, const Index& index = nullptr,
            const Wrapper& value = nullptr) {
  return w.attributeOp(Op{attr, op}, index, value);
}

// The value held by a result wrapper, as a T.
template <class T>
T valueOf(const Wrapper& r, const Vek::VekType* t = GenericIf::fwkTypeOf<T>()) {
  // Both checks are non-fatal, so a null result is turned into T() here to avoid dereferencing it.
  // The cast at the end is unchecked: t must describe T, which is why callers with enum types pass
  // the descriptor themselves.
  EXPECT_TRUE(r);
  if (!r) return T();
  EXPECT_EQ(r->type(), t);
  return *static_cast<const T*>(r->voidPtrIs(t));
}

// The generic-interface error that f throws: its dynamic type and text.
struct Thrown {
  // No exception has the type void, so a Thrown left at its defaults fails a comparison with an
  // expected error type.
  std::type_index type = typeid(void);
  std::string text;
};
// Catches by reference to the base class, so typeid(e) yields the class that was really thrown and
// the tests can tell the derived errors apart. An exception outside this hierarchy is not caught
// here and goes on to the caller.
Thrown thrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const Vek::GenericIfException& e) {
    return {typeid(e), e.text()};
  }
  // Records the failure and carries on; the caller then compares against the empty Thrown, which
  // adds its own mismatch.
  ADD_FAILURE() << "no generic-interface exception";
  return {};
}
// The message of the range error that f throws.
std::string rangeErrorOf(const std::function<void()>& f) {
  // Range errors come from reading text and are checked separately from the generic-interface
  // errors of thrownBy. The exception id is passed along with the class.
  return StageTest::thrownMessage<Vek::RangeException>(f, Vek::ExceptionId::range);
}

using ConstE = Vek::GenericIfConstException;
using BadIndexE = Vek::GenericIfBadIndexAttrException;
using OpE = Vek::GenericIfOpNotSupportedException;
using TypeE = Vek::GenericIfTypeException;
using UnknownArgE = Vek::GenericIfUnknownArgException;
using UnknownAttrE = Vek::GenericIfUnknownAttrException;
using NullE = Vek::GenericIfNullObjectException;

// ---------------------------------------------------------------------------------------
// Comparisons

struct CompareCase {
  // Names the test case as well: NameFromWhat builds the test's name from this text, so two cases
  // of one suite need different texts.
  const char* what;
  StageInfo self;
  StageInfo other;
  // Results of 0x100 equal, 0x101 notEqual, 0x102 greater, 0x103 less, 0x104 >=, 0x105 <=.
  bool expected[6];
};

class StageInfoComparison : public testing::TestWithParam<CompareCase> {};

TEST_P(StageInfoComparison, ComparesFieldsInOrderWithTheIndexAsRightOperand) {
  const CompareCase& c = GetParam();
  Wrapper w = wrap(c.self, true);  // comparisons do not modify: a const wrapper serves them
  // The six operation ids are consecutive, so op - Op::equal is the position in expected. For
  // greater, 0x102 - 0x100 = 2 selects the third entry. Reordering the array without the ids would
  // compare the wrong results.
  for (Op::OpId op = Op::equal; op <= Op::lessOrEqual; ++op) {
    Wrapper r = run(*w, 0, op, wrap(c.other));
    EXPECT_EQ(valueOf<bool>(r), c.expected[op - Op::equal]) << "op 0x" << std::hex << op;
    // The wrapper is const here, and the bool it hands back has to be const as well.
    EXPECT_TRUE(r->isConst());
  }
}

// Read each row as self against other. In the first, the classes are both "c" and "a" is less than
// "b", so notEqual, less and <= hold and the other three do not. The rows whose class and stage
// disagree show that the stage counts only when the classes are equal.
INSTANTIATE_TEST_SUITE_P(Cases, StageInfoComparison,
                         testing::Values(CompareCase{"same class, smaller stage",
                                                     {String8("c"), String8("a")},
                                                     {String8("c"), String8("b")},
                                                     {false, true, false, true, false, true}},
                                         CompareCase{"equal",
                                                     {String8("c"), String8("b")},
                                                     {String8("c"), String8("b")},
                                                     {true, false, false, false, true, true}},
                                         // a smaller class wins whatever the stages hold
                                         CompareCase{"smaller class, greater stage",
                                                     {String8("a"), String8("z")},
                                                     {String8("b"), String8("a")},
                                                     {false, true, false, true, false, true}},
                                         CompareCase{"greater class, smaller stage",
                                                     {String8("b"), String8("")},
                                                     {String8("a"), String8("z")},
                                                     {false, true, true, false, true, false}}),
                         StageTest::NameFromWhat());

TEST(ValueComparison, IsDefaultReadsNoArgument) {
  // No index is passed. The comparisons that take an operand reject a missing one with a type
  // error, so isDefault must be handled apart from them.
  EXPECT_TRUE(valueOf<bool>(run(*wrap(StageInfo()), 0, Op::isDefault)));
  EXPECT_FALSE(valueOf<bool>(run(*wrap(StageInfo(String8(""), String8("x"))), 0, Op::isDefault)));
  EXPECT_TRUE(valueOf<bool>(run(*wrap(LogEntry(0.0, String8())), 0, Op::isDefault)));
  // The timestamp alone, 0.5 in place of 0.0, is enough to make the entry differ from the default.
  EXPECT_FALSE(valueOf<bool>(run(*wrap(LogEntry(0.5, String8())), 0, Op::isDefault)));
  // The empty types: every value is the default and equals every other.
  Wrapper inst = StageInstance::_fwkType()->genericIf(static_cast<const void*>(nullptr), false);
  // This type has no fields to compare, so a clone must be equal to its source and notEqual must
  // be false.
  EXPECT_TRUE(valueOf<bool>(run(*inst, 0, Op::isDefault)));
  EXPECT_TRUE(valueOf<bool>(run(*inst, 0, Op::equal, inst->clone())));
  EXPECT_FALSE(valueOf<bool>(run(*inst, 0, Op::notEqual, inst->clone())));
}

TEST(ValueComparison, LogEntryEqualityAndNoOrder) {
  Wrapper w = wrap(LogEntry(1.5, String8("m")));
  EXPECT_TRUE(valueOf<bool>(run(*w, 0, Op::equal, wrap(LogEntry(1.5, String8("m"))))));
  // The timestamps agree and the messages differ, so an equality that looked at the timestamp
  // alone would fail here.
  EXPECT_TRUE(valueOf<bool>(run(*w, 0, Op::notEqual, wrap(LogEntry(1.5, String8("n"))))));
  // greater is no operation of an unordered type: the base refuses it
  const Thrown t = thrownBy([&] { run(*w, 0, Op::greater, wrap(LogEntry())); });
  // The refusal is of the operation, not of the operand, which has the right type; the text names
  // the type of the wrapped value.
  EXPECT_EQ(t.type, typeid(OpE));
  EXPECT_EQ(t.text, "LogEntry");
}

// ---------------------------------------------------------------------------------------
// Fields, constants and the hash

struct ReadCase {
  const char* what;
  // A factory and not a finished wrapper: the test calls it once for each const setting and so
  // starts from a new wrapper both times.
  std::function<Wrapper()> make;
  Vek::AttributeId attr;
  // A function pointer, called when the test body runs, so the table itself holds no descriptor
  // pointers.
  const Vek::VekType* (*resultType)();
  std::string strRep;
};

class ValueRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ValueRead, GetYieldsTheFieldOrConstant) {
  const ReadCase& c = GetParam();
  // Reading must work on both kinds of wrapper, and the result takes over the const flag of the
  // wrapper it was read from.
  for (bool isConst : {false, true}) {
    Wrapper w = c.make();
    // Makes a const wrapper from the value held by the first one. The right-hand side is complete,
    // copy included, before the assignment lets go of the old wrapper, so the address stays valid
    // while it is read.
    if (isConst) w = w->type()->genericIf(w->voidPtrIs(w->type()), true);
    Wrapper r = run(*w, c.attr, Op::get);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->type(), c.resultType()) << c.what;
    // Checks the value through its text, so one string column serves strings, numbers and names
    // alike.
    EXPECT_EQ(r->strRep(), c.strRep) << c.what;
    EXPECT_EQ(r->isConst(), isConst) << c.what;
  }
}

// These four give the table functions to point at. Their signature has to match
// ReadCase::resultType.
const Vek::VekType* stringType() { return Vek::Builtin<String8>::_fwkType(); }
const Vek::VekType* unsignedType() { return Vek::Builtin<unsigned>::_fwkType(); }
const Vek::VekType* doubleType() { return Vek::Builtin<double>::_fwkType(); }
const Vek::VekType* nameType() { return Vek::Name::_fwkType(); }

// The null address asks for a default value of the type, which is enough to read constants from.
// The cast is needed because a bare nullptr would not say which genericIf overload is meant.
Wrapper fatalConstants() {
  return FatalErrorConstants::_fwkType()->genericIf(static_cast<const void*>(nullptr), false);
}
Wrapper restartConstants() {
  return PersistentRestartLogConstants::_fwkType()->genericIf(static_cast<const void*>(nullptr),
                                                              false);
}

// Attribute ids start at 2 for the first field or constant and follow the order of the rows within
// a type. Strings print in single quotes with an inner quote escaped, so it's becomes 'it\'s',
// while numbers print bare, as 2.25 does. An added constant needs a row here and moves the first
// unknown id used in the error cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueRead,
    testing::Values(
        ReadCase{"stageClass", [] { return wrap(StageInfo(String8("cls"), String8("st"))); }, 2,
                 stringType, "'cls'"},
        ReadCase{"stage", [] { return wrap(StageInfo(String8("cls"), String8("st"))); }, 3,
                 stringType, "'st'"},
        ReadCase{"timestamp", [] { return wrap(LogEntry(2.25, String8("m"))); }, 2, doubleType,
                 "2.25"},
        ReadCase{"msg", [] { return wrap(LogEntry(2.25, String8("it's"))); }, 3, stringType,
                 "'it\\'s'"},
        ReadCase{"defaultName",
                 [] {
                   return StageInstance::_fwkType()->genericIf(static_cast<const void*>(nullptr),
                                                               false);
                 },
                 2, nameType, "'default'"},
        ReadCase{"primaryPersistentFs", fatalConstants, 2, stringType, "'/archive'"},
        ReadCase{"secondaryPersistentFs", fatalConstants, 3, stringType, "'/mnt/flash/persist'"},
        ReadCase{"persistedInfoBytesNeeded", fatalConstants, 4, unsignedType, "251592704"},
        ReadCase{"reservedBytesFree", fatalConstants, 5, unsignedType, "1048576"},
        ReadCase{"syslogDir", fatalConstants, 6, stringType, "'/var/log'"},
        ReadCase{"coreDir", fatalConstants, 7, stringType, "'/var/core'"},
        ReadCase{"agentLogDir", fatalConstants, 8, stringType, "'/var/log/agents'"},
        ReadCase{"wyxPStorePathEnv", fatalConstants, 9, stringType, "'WYX_PSTORE_PATH'"},
        ReadCase{"wyxPStorePathDefault", fatalConstants, 10, stringType, "'/mnt/flash'"},
        ReadCase{"wyxPStoreFileName", fatalConstants, 11, stringType, "'wyx-persistent-store'"},
        ReadCase{"restart primaryPersistentFs", restartConstants, 2, stringType, "'/archive'"},
        ReadCase{"restart secondaryPersistentFs", restartConstants, 3, stringType,
                 "'/mnt/flash/persist'"},
        ReadCase{"simulationPersistentFsEnv", restartConstants, 4, stringType,
                 "'PERSISTENT_LOG_DIR'"},
        ReadCase{"persistentRestartPath", restartConstants, 5, stringType,
                 "'persistentRestartLog'"}),
    StageTest::NameFromWhat());

// The hash as the type defines it, from the framework's string hash; not bit-reversed.
std::uint32_t expectedHash(const char* cls, const char* stage) {
  // The exclusive or makes the result independent of the order of the two strings, and two equal
  // strings give 0 from start to end. The arithmetic is unsigned and wraps at 32 bits. If the
  // combined value were 1, the steps would give 9, then 9 since 9 >> 11 is 0, then 9 * 32769 =
  // 294921.
  std::uint32_t m = Vek::StringN::hash(cls) ^ Vek::StringN::hash(stage);
  m *= 9u;
  m ^= m >> 11;
  m *= 32769u;
  return m;
}

TEST(StageInfoHash, WithAnEmptyListIsTheMixOfTheStringHashes) {
  // a/b and b/a are both listed because they must give the same hash: the two fields are combined
  // without regard to order.
  for (auto [cls, stage] : {std::pair{"", ""}, std::pair{"a", "b"}, std::pair{"b", "a"},
                            std::pair{"boot", "agentStart"}}) {
    Wrapper w = wrap(StageInfo(String8(cls), String8(stage)));
    // The hash is an attribute that is called, so its index is an argument list. The list must be
    // there even when it is empty; a null index is a type error.
    EXPECT_EQ(valueOf<unsigned>(run(*w, StageInfo::hashAttrId, Op::get, list())),
              expectedHash(cls, stage))
        << cls << "/" << stage;
  }
}

// ---------------------------------------------------------------------------------------
// Errors

struct ErrorCase {
  const char* what;
  // Holds the whole call, the making of the wrapper included, so whatever it throws is thrown
  // inside thrownBy.
  std::function<void()> f;
  std::type_index type;
  // The text is mostly a bare name, and which name depends on the error: the attribute that was
  // misused, the type that was found or expected, or the type that lacks the attribute. The const
  // error has a fixed sentence.
  std::string text;
};

class ValueErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ValueErrors, ThrowTheErrorWithItsText) {
  const ErrorCase& c = GetParam();
  // The type and the text are compared separately because several errors share a text: "hash"
  // names both a surplus argument and an unsupported set.
  const Thrown t = thrownBy(c.f);
  EXPECT_EQ(t.type, c.type) << c.what;
  EXPECT_EQ(t.text, c.text) << c.what;
}

Wrapper someInfo(bool isConst = false) {
  return wrap(StageInfo(String8("c"), String8("s")), isConst);
}

// The cases also fix the order of the checks. A const wrapper refuses a set before anything else
// is looked at: set of hash gives the const error on a const wrapper and the unsupported-operation
// error on a plain one. A missing comparand is reported as vekOpArg, a comparand of the wrong type
// by the type it has. Attribute 12 is one past the last constant, 11.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueErrors,
    testing::Values(
        ErrorCase{"comparison without index", [] { run(*someInfo(), 0, Op::equal); }, typeid(TypeE),
                  "vekOpArg"},
        ErrorCase{"comparand of another type",
                  [] { run(*someInfo(), 0, Op::equal, wrap(LogEntry())); }, typeid(TypeE),
                  "LogEntry"},
        ErrorCase{"const before anything", [] { run(*someInfo(true), 0, Op::set); }, typeid(ConstE),
                  "attempting to modify a const instance"},
        ErrorCase{"get of attribute 0 goes to the base",
                  [] { run(*someInfo(), 0, Op::memberCount); }, typeid(OpE), "StageInfo"},
        ErrorCase{"index on a field", [] { run(*someInfo(), 3, Op::get, wrapString("x")); },
                  typeid(BadIndexE), "stage"},
        ErrorCase{"set of a field", [] { run(*someInfo(), 2, Op::set, nullptr, wrapString("x")); },
                  typeid(OpE), "stageClass"},
        ErrorCase{"index on a constant", [] { run(*fatalConstants(), 9, Op::get, list()); },
                  typeid(BadIndexE), "wyxPStorePathEnv"},
        ErrorCase{"index on an unsigned constant",
                  [] { run(*fatalConstants(), 4, Op::get, wrapString("x")); }, typeid(BadIndexE),
                  "persistedInfoBytesNeeded"},
        ErrorCase{"unknown attribute", [] { run(*fatalConstants(), 12, Op::get); },
                  typeid(UnknownAttrE), "FatalErrorConstants"},
        ErrorCase{"hash without index", [] { run(*someInfo(), 4, Op::get); }, typeid(TypeE),
                  "Vek::GenericIf::List_"},
        ErrorCase{"hash with a non-list", [] { run(*someInfo(), 4, Op::get, wrapString("x")); },
                  typeid(TypeE), "Vek::GenericIf::List_"},
        ErrorCase{"hash with an argument",
                  [] { run(*someInfo(), 4, Op::get, list({wrapString("x")})); },
                  typeid(UnknownArgE), "hash"},
        ErrorCase{"hash set", [] { run(*someInfo(), 4, Op::set, list()); }, typeid(OpE), "hash"},
        ErrorCase{"hash set, const", [] { run(*someInfo(true), 4, Op::set, list()); },
                  typeid(ConstE), "attempting to modify a const instance"},
        ErrorCase{"voidPtrIs of another type", [] { someInfo()->voidPtrIs(LogEntry::_fwkType()); },
                  typeid(TypeE), "StageInfo"},
        ErrorCase{"enum: other attribute",
                  [] {
                    // The wrapper copies v, so a local is enough. An enum wrapper has the single
                    // attribute 1; ids 2 here and 0 in the next case are both unknown, whereas for
                    // the value types 0 is the value itself.
                    const auto v = FatalError::resetAll;
                    run(*wrap(FatalError::_fwkType_ResetMode(), v), 2, Op::get);
                  },
                  typeid(UnknownAttrE), "ResetMode"},
        ErrorCase{"enum: other attribute, Action",
                  [] {
                    const auto v = FatalErrorGlobalConfig::reload;
                    run(*wrap(FatalErrorGlobalConfig::_fwkType_Action(), v), 0, Op::get);
                  },
                  typeid(UnknownAttrE), "Action"},
        ErrorCase{"enum: voidPtrIs of unsigned",
                  [] {
                    const auto v = FatalError::resetAll;
                    // An enum value is not handed out as its underlying number: the caller has to
                    // ask with the enum's own descriptor.
                    wrap(FatalError::_fwkType_ResetMode(), v)->voidPtrIs(unsignedType());
                  },
                  typeid(TypeE), "ResetMode"},
        ErrorCase{"restart constants: comparison without index",
                  [] { run(*restartConstants(), 0, Op::notEqual); }, typeid(TypeE), "vekOpArg"},
        ErrorCase{"restart constants: set of a constant",
                  [] { run(*restartConstants(), 5, Op::set, nullptr, wrapString("x")); },
                  typeid(OpE), "persistentRestartPath"},
        ErrorCase{"restart constants: voidPtrIs",
                  [] { restartConstants()->voidPtrIs(FatalErrorConstants::_fwkType()); },
                  typeid(TypeE), "PersistentRestartLogConstants"}),
    StageTest::NameFromWhat());

TEST(ValueErrors, FailedOperationsChangeNothing) {
  // Wrapped as const, so the set below is refused. The read afterwards shows that the old 3.0 is
  // still there and that no part of the new value was stored.
  Wrapper w = wrap(LogEntry(3.0, String8("m")), true);
  EXPECT_THROW(run(*w, 2, Op::set, nullptr, wrapDouble(4.0)), ConstE);
  EXPECT_EQ(valueOf<double>(run(*w, 2, Op::get)), 3.0);
}

// ---------------------------------------------------------------------------------------
// Enums

TEST(EnumWrapper, ValueIsANewNonConstCopyWhateverTheOperation) {
  const auto v = FatalError::resetLocal;
  Wrapper w = wrap(FatalError::_fwkType_ResetMode(), v, true);
  // Attribute 1 does not look at the operation: even set and del just return a copy. The index and
  // the value are passed as strings, which would be type errors if they were read.
  for (Op::OpId op : {Op::get, Op::set, Op::del, Op::equal}) {
    Wrapper r = run(*w, 1, op, wrapString("ignored"), wrapString("ignored"));
    ASSERT_TRUE(r);
    // The result has to be a separate wrapper and not w itself, since it is not const while w is.
    EXPECT_NE(r.ptr(), w.ptr());
    EXPECT_FALSE(r->isConst());
    EXPECT_EQ(valueOf<FatalError::ResetMode>(r, FatalError::_fwkType_ResetMode()),
              FatalError::resetLocal);
  }
  // After set and del have run, the original must still hold its value and its const flag.
  EXPECT_EQ(valueOf<FatalError::ResetMode>(w, FatalError::_fwkType_ResetMode()),
            FatalError::resetLocal);
  EXPECT_TRUE(w->isConst());
  // Looked up without the registry check that ValueAttributeIds makes, so the name must resolve
  // with the registry disabled too.
  EXPECT_EQ(w->attributeId(String8("value")), 1);
  EXPECT_EQ(w->strRep(), Stage::valueToStrep(FatalError::resetLocal));
}

TEST(EnumWrapper, AddressIsCopiedWithoutARangeTest) {
  // A number that stands for none of the named modes, passed by address. Wrapping copies it as it
  // is, and the cast below gets the same 7 back.
  const std::uint32_t seven = 7;
  Wrapper w = FatalError::_fwkType_ResetMode()->genericIf(static_cast<const void*>(&seven), false);
  EXPECT_EQ(static_cast<std::uint32_t>(
                valueOf<FatalError::ResetMode>(w, FatalError::_fwkType_ResetMode())),
            7u);
  Wrapper none =
      FatalError::_fwkType_ResetMode()->genericIf(static_cast<const void*>(nullptr), false);
  // A null address is not an error: the wrapper holds a default, which is none for ResetMode and
  // ignore for Action further down.
  EXPECT_EQ(valueOf<FatalError::ResetMode>(none, FatalError::_fwkType_ResetMode()),
            FatalError::none);
  EXPECT_FALSE(none->isConst());
  Wrapper ignore =
      FatalErrorGlobalConfig::_fwkType_Action()->genericIf(static_cast<const void*>(nullptr), true);
  // The const flag is taken from the argument even though there was no value to copy; the
  // ResetMode above was made non-const in the same way.
  EXPECT_EQ(
      valueOf<FatalErrorGlobalConfig::Action>(ignore, FatalErrorGlobalConfig::_fwkType_Action()),
      FatalErrorGlobalConfig::ignore);
  EXPECT_TRUE(ignore->isConst());
  EXPECT_EQ(ignore->strRep(), Stage::valueToStrep(FatalErrorGlobalConfig::ignore));
}

TEST(EnumWrapper, EntityScalarsOfEnumTypeAreWrappedByTheEnumDescriptor) {
  auto fe = Stage::fatalErrorFactory(Vek::Name("fe"));
  fe->requestRebootIs(FatalError::resetAll);
  // No descriptor is named here: the entity pointer alone selects the wrapper, which refers to the
  // entity.
  Wrapper w = Vek::VekType::genericIf(fe.ptr(), false);
  // Id 258 reads back what requestRebootIs stored above. The result carries the descriptor of the
  // enum, so valueOf can check it against ResetMode.
  Wrapper r = run(*w, 258, Op::get);
  EXPECT_EQ(valueOf<FatalError::ResetMode>(r, FatalError::_fwkType_ResetMode()),
            FatalError::resetAll);
}

// ---------------------------------------------------------------------------------------
// Wrappers themselves: attribute ids, clones, valIs, notifications

// Names resolve through the descriptors' attribute nodes, which the registration fills
// only with the registry enabled at load: ctest runs these with VEK_INTROSPECTION=1.
TEST(ValueAttributeIds, ComeFromTheDescriptor) {
  // With the registry off, the descriptors have no names to look up and the test could only fail,
  // so it is skipped.
  if (!Vek::IntrospectionReactor::global()->attachedAndEnabled()) {
    GTEST_SKIP() << "needs VEK_INTROSPECTION=1 at load";
  }
  const Vek::VekType* smType = PersistentRestartLogSm::_fwkType();
  // A wrapper of no state machine is enough to ask for ids, because they belong to the descriptor
  // and not to an object.
  EXPECT_EQ(smType->genericIf_(nullptr, false)->attributeId(String8("initialized")), 130);
  EXPECT_EQ(smType->genericIf_(nullptr, false)->attributeId(String8("handleInitialized")), 131);
  EXPECT_EQ(restartConstants()->attributeId(String8("persistentRestartPath")), 5);
  EXPECT_EQ(someInfo()->attributeId(String8("stage")), 3);
  EXPECT_EQ(someInfo()->attributeId(String8("hash")), 4);
  EXPECT_EQ(fatalConstants()->attributeId(String8("wyxPStoreFileName")), 11);
  // An unknown name is an error and does not come back as some special id.
  EXPECT_EQ(thrownBy([] { someInfo()->attributeId(String8("nope")); }).type, typeid(UnknownAttrE));
}

TEST(ValueWrapper, CloneCopiesAndKeepsTheConstFlag) {
  Wrapper w = wrap(LogEntry(1.0, String8("a")), true);
  // Made before the value inside w is changed below, which is what lets the later reads tell a
  // copy from a shared value.
  Wrapper c = w->clone();
  EXPECT_NE(c.ptr(), w.ptr());
  EXPECT_TRUE(c->isConst());
  EXPECT_TRUE(c->hasNotificationActive());
  // get of the value itself is the base's: a copy as well
  Wrapper got = run(*w, 0, Op::get);
  EXPECT_NE(got.ptr(), w.ptr());
  EXPECT_TRUE(got->isConst());
  EXPECT_EQ(valueOf<LogEntry>(got, LogEntry::_fwkType()), LogEntry(1.0, String8("a")));
  // Change the value the wrapper holds (its class is internal to the library: reach the
  // value through the generic interface); the clone and the result of get keep theirs.
  *static_cast<LogEntry*>(w->voidPtrIs(LogEntry::_fwkType())) = LogEntry(2.0, String8("b"));
  // The const flag guards attribute operations; the pointer from voidPtrIs leads straight to the
  // held value. So w now reads "b", while the clone and the earlier result still read "a", each
  // from a value of its own.
  EXPECT_EQ(valueOf<String8>(run(*w, 3, Op::get)), "b");
  EXPECT_EQ(valueOf<String8>(run(*c, 3, Op::get)), "a");
  EXPECT_EQ(valueOf<String8>(run(*got, 3, Op::get)), "a");
}

TEST(ValueWrapper, AddressNullGivesTheDefaultAndTheWrapperHasNotificationsOn) {
  // The null address stands for "no value given" and yields the same entry as LogEntry().
  Wrapper w = LogEntry::_fwkType()->genericIf(static_cast<const void*>(nullptr), false);
  EXPECT_EQ(valueOf<LogEntry>(w, LogEntry::_fwkType()), LogEntry());
  EXPECT_TRUE(w->hasNotificationActive());
  EXPECT_FALSE(w->isConst());
  EXPECT_EQ(w->strRep(), Stage::valueToStrep(LogEntry()));
  const StageInstance instance;
  // Here a real object is passed and the const flag is set, the opposite of the case above in both
  // respects; notifications are on either way.
  Wrapper creator = StageInstance::_fwkType()->genericIf(static_cast<const void*>(&instance), true);
  EXPECT_TRUE(creator->isConst());
  EXPECT_TRUE(creator->hasNotificationActive());
  // A type without fields has nothing to print, so its text is empty, without even the type's
  // name.
  EXPECT_EQ(creator->strRep(), "");
}

// ---------------------------------------------------------------------------------------
// List constructors

struct ListCase {
  const char* what;
  const Vek::VekType* (*type)();
  // Returns the general wrapper type, so a case can also pass something that is not a list, or
  // nothing.
  std::function<Index()> arg;
  // Success: the strRep of the value built. Failure: the error and its text.
  std::string strRep;
  // Doubles as the switch between the two kinds of case: left at void, the case expects success
  // and strRep is the printed value; set to an error class, strRep is the text of that error.
  std::type_index error = typeid(void);
};

class ValueListConstructor : public testing::TestWithParam<ListCase> {};

TEST_P(ValueListConstructor, BuildsByPositionOrFails) {
  const ListCase& c = GetParam();
  const Index arg = c.arg();
  // Null when the argument is no list and also when it is null itself. Such cases have no list to
  // watch, so the size check at the end is skipped.
  const Ptr<const GenericIf::List_> asList(dynamic_cast<const GenericIf::List_*>(arg.ptr()));
  const std::size_t before = asList ? asList->list().size() : 0;
  if (c.error == typeid(void)) {
    // True is passed on purpose so that the check for a non-const result below has something to
    // contradict.
    Wrapper w = c.type()->genericIf(arg.ptr(), true);  // the const flag is not read
    ASSERT_TRUE(w) << c.what;
    EXPECT_EQ(w->type(), c.type()) << c.what;
    EXPECT_FALSE(w->isConst()) << c.what;
    EXPECT_TRUE(w->hasNotificationActive()) << c.what;
    EXPECT_EQ(w->strRep(), c.strRep) << c.what;
  } else {
    const Thrown t = thrownBy([&] { c.type()->genericIf(arg.ptr(), false); });
    EXPECT_EQ(t.type, c.error) << c.what;
    EXPECT_EQ(t.text, c.strRep) << c.what;
  }
  if (asList) {
    // Building reads the elements one after another; this catches an implementation that takes
    // them out of the list it was given. The sizes are compared, not the elements.
    EXPECT_EQ(asList->list().size(), before) << c.what << ": the caller's list changed";
  }
}

// These five serve as ListCase::type, so each case asks for its descriptor when it runs.
const Vek::VekType* logEntryType() { return LogEntry::_fwkType(); }
const Vek::VekType* stageInfoType() { return StageInfo::_fwkType(); }
const Vek::VekType* stageInstanceType() { return StageInstance::_fwkType(); }
const Vek::VekType* fatalConstantsType() { return FatalErrorConstants::_fwkType(); }
const Vek::VekType* restartConstantsType() { return PersistentRestartLogConstants::_fwkType(); }

// An empty list means the default value. A list that is not empty has to supply each field in
// order, with nothing left over. A null argument and a wrapper that is no list fail alike, naming
// the list type. For types without fields the first element is already surplus, even a null one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueListConstructor,
    testing::Values(
        ListCase{"LogEntry empty", logEntryType, [] { return list(); },
                 std::string(Stage::valueToStrep(LogEntry()).view())},
        ListCase{"LogEntry full", logEntryType,
                 [] {
                   // The first element becomes the timestamp and the second the message. The
                   // expected text is printed from a LogEntry built directly from the same two
                   // values.
                   return list({wrapDouble(1.5), wrapString("hi")});
                 },
                 std::string(Stage::valueToStrep(LogEntry(1.5, String8("hi"))).view())},
        ListCase{"LogEntry missing msg", logEntryType, [] { return list({wrapDouble(1.5)}); },
                 "msg", typeid(TypeE)},
        ListCase{"LogEntry surplus", logEntryType,
                 [] {
                   // Both fields are filled, so the third element is the surplus one. The error
                   // names the type being built, since there is no field to name.
                   return list({wrapDouble(1.5), wrapString("hi"), wrapString("x")});
                 },
                 "LogEntry", typeid(UnknownArgE)},
        ListCase{"LogEntry null element", logEntryType,
                 [] {
                   // A null in place of a field counts as a missing argument and names that field,
                   // just as the list that is too short names msg.
                   return list({nullptr, wrapString("hi")});
                 },
                 "timestamp", typeid(TypeE)},
        ListCase{"LogEntry wrong type before surplus", logEntryType,
                 [] {
                   // Two things are wrong with this list: the first element is a string and there
                   // is one element too many. The type error must win, because elements are
                   // converted in order before any surplus is noticed. The string "1.5" is not
                   // turned into a number.
                   return list({wrapString("1.5"), wrapString("hi"), wrapString("x")});
                 },
                 "String8", typeid(TypeE)},
        ListCase{"StageInfo full", stageInfoType,
                 [] {
                   return list({wrapString("c"), wrapString("s")});
                 },
                 std::string(Stage::valueToStrep(StageInfo(String8("c"), String8("s"))).view())},
        ListCase{"StageInfo missing stage", stageInfoType, [] { return list({wrapString("c")}); },
                 "stage", typeid(TypeE)},
        ListCase{"StageInfo not a list", stageInfoType, [] { return Index(wrapString("c")); },
                 "Vek::GenericIf::List_", typeid(TypeE)},
        ListCase{"StageInfo null", stageInfoType, [] { return Index(); }, "Vek::GenericIf::List_",
                 typeid(TypeE)},
        ListCase{"StageInstance empty", stageInstanceType, [] { return list(); }, ""},
        ListCase{"StageInstance one element", stageInstanceType,
                 [] { return list({wrapString("x")}); }, "StageInstance", typeid(UnknownArgE)},
        ListCase{"FatalErrorConstants one element", fatalConstantsType,
                 [] { return list({nullptr}); }, "FatalErrorConstants", typeid(UnknownArgE)},
        ListCase{"PersistentRestartLogConstants empty", restartConstantsType, [] { return list(); },
                 ""},
        ListCase{"PersistentRestartLogConstants one element", restartConstantsType,
                 [] { return list({wrapString("x")}); }, "PersistentRestartLogConstants",
                 typeid(UnknownArgE)},
        ListCase{"PersistentRestartLogConstants not a list", restartConstantsType,
                 [] { return Index(restartConstants()); }, "Vek::GenericIf::List_", typeid(TypeE)}),
    StageTest::NameFromWhat());

// ---------------------------------------------------------------------------------------
// Text forms

TEST(ValueText, PrintedFormsReadBackThroughTheDescriptors) {
  // The quote and the line break have to be escaped in the printed form, or the text could not be
  // read back.
  const StageInfo si(String8("cls"), String8("it's"));
  const LogEntry le(0.1, String8("a\nb"));
  struct {
    const Vek::VekType* type;
    String8 text;
    // False for the enums: their wrappers have no attribute 0 and therefore no equal operation, so
    // these cases compare the texts alone.
    bool comparable;
  } cases[] = {
      {StageInfo::_fwkType(), Stage::valueToStrep(si), true},
      {LogEntry::_fwkType(), Stage::valueToStrep(le) + String8(" \n"), true},  // white space after
      {FatalError::_fwkType_ResetMode(), String8("resetAll"), false},
      {FatalErrorGlobalConfig::_fwkType_Action(), String8(" reload"), false},
  };
  for (const auto& c : cases) {
    for (bool isConst : {false, true}) {
      // Reads the text form through the descriptor. White space before and after the value is
      // skipped, as the cases with " reload" and the trailing " \n" require.
      Wrapper w = c.type->genericIf(c.text, isConst);
      ASSERT_TRUE(w) << c.text.view();
      EXPECT_EQ(w->type(), c.type);
      EXPECT_EQ(w->isConst(), isConst);
      EXPECT_TRUE(w->hasNotificationActive());
      // the wrapper's text reads back to an equal value
      Wrapper again = c.type->genericIf(w->strRep(), false);
      if (c.comparable) {
        EXPECT_TRUE(valueOf<bool>(run(*again, 0, Op::equal, w))) << c.text.view();
      }
      // Printing the value that was read back must give the same text again, which also covers the
      // enums left out of the comparison above.
      EXPECT_EQ(again->strRep(), w->strRep());
    }
  }
}

TEST(ValueText, JunkAfterTheValueNamesItsColumnAndTheText) {
  const String8 printed = Stage::valueToStrep(LogEntry(1.0, String8("m")));
  const String8 text = printed + String8(" x");
  // Columns count from 0 and point at the first character that is neither part of the value nor
  // white space. The value ends before column size(), the space stands there, and x is one further
  // on. In the same way ; is at column 4 of "none;".
  const std::string expected = "junk at column " + std::to_string(printed.size() + 1) +
                               " deserializing " + std::string(text.view());
  EXPECT_EQ(rangeErrorOf([&] { LogEntry::_fwkType()->genericIf(text, false); }), expected);
  EXPECT_EQ(
      rangeErrorOf([] { FatalError::_fwkType_ResetMode()->genericIf(String8("none;"), false); }),
      "junk at column 4 deserializing none;");
  // Outside text is an argument, never the format.
  EXPECT_EQ(rangeErrorOf(
                [] { FatalError::_fwkType_ResetMode()->genericIf(String8("none %s%n"), false); }),
            "junk at column 5 deserializing none %s%n");
  // The text does not begin with any mode, so this fails before junk could be looked for; the
  // error class is checked and the message is left open.
  EXPECT_THROW(FatalError::_fwkType_ResetMode()->genericIf(String8("bogus"), false),
               Vek::RangeException);
  // The text breaks off before its closing parenthesis, so it is an incomplete value and not a
  // value followed by junk.
  EXPECT_THROW(StageInfo::_fwkType()->genericIf(String8("Value('Stage::StageInfo'"), false),
               Vek::RangeException);
}

class ObjectText : public testing::Test {
 protected:
  // Names given with objectRefIs outlive the test that registers them, so they are removed here to
  // keep them out of the next one. TearDown also runs when an assertion has ended the test early.
  void TearDown() override { Vek::objectRefDelAll(); }
};

TEST_F(ObjectText, EntityDescriptorsWrapTheNamedEntity) {
  auto cfg = Stage::configFactory(Vek::Name("cfg"));
  auto log = Stage::logFactory(Vek::Name("log"));
  // Text can refer to an entity by a registered name. That name is separate from the entity's own:
  // "theConfig" here, "cfg" in the factory call.
  Vek::objectRefIs(String8("theConfig"), cfg);
  Vek::objectRefIs(String8("theLog"), log);
  const Vek::VekType* t = Stage::Config::_fwkType();

  Wrapper w = t->genericIf(String8(" theConfig "), true);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->type(), t);
  EXPECT_TRUE(w->isConst());
  EXPECT_TRUE(w->hasNotificationActive());
  // The wrapper refers to the entity itself and makes no copy, unlike the wrappers of the value
  // types.
  EXPECT_EQ(w->voidPtrIs(t), cfg.ptr());

  Wrapper none = t->genericIf(String8("null"), false);
  ASSERT_TRUE(none);
  // The word null gives a wrapper that exists but holds no entity, so the two checks differ: the
  // wrapper is there and its pointer is null.
  EXPECT_EQ(none->voidPtrIs(t), nullptr);

  // A name that is registered for an entity of another type is refused with the same class of
  // error as a name nobody registered.
  EXPECT_THROW(t->genericIf(String8("theLog"), false), Vek::RangeException);
  EXPECT_THROW(t->genericIf(String8("nobody"), false), Vek::RangeException);
  EXPECT_EQ(rangeErrorOf([&] { t->genericIf(String8("theConfig x"), false); }),
            "junk at column 10 deserializing theConfig x");
}

// ---------------------------------------------------------------------------------------
// The restart-log state machine

class RestartLogWrapper : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the setenv further down may invalidate the pointer
    // that getenv returned. An unset variable leaves old_ empty, which is not the same as a
    // variable set to nothing.
    if (const char* old = ::getenv("PERSISTENT_LOG_DIR")) old_ = old;
    std::string pattern = (fs::temp_directory_path() / "values-restartlog-XXXXXX").string();
    // mkdtemp writes the generated name over the six X characters, so it needs the string's own
    // buffer, and base_ can be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    // Only the path is set: the directory does not exist until record() creates it, and files()
    // has to cope with that.
    logDir_ = base_ / "persistentRestartLog";
    ::setenv("PERSISTENT_LOG_DIR", base_.c_str(), 1);
    // The sink counts reports and discards their text. It captures this, so it must not stay
    // installed longer than the fixture lives; the previous one is kept for TearDown.
    previousLog_ = Vek::logSinkIs([this](const Vek::LogRecord&) { ++reports_; });
  }
  void TearDown() override {
    // Done first, so nothing that is logged during the rest of the clean-up reaches the counter.
    Vek::logSinkIs(std::move(previousLog_));
    // Puts the variable back as it was found: the old value if there was one, otherwise no
    // variable at all, so later tests see the environment unchanged.
    if (old_) {
      ::setenv("PERSISTENT_LOG_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("PERSISTENT_LOG_DIR");
    }
    // With an error_code, a failed removal does not throw out of TearDown, and the object names
    // are still deleted.
    std::error_code ec;
    fs::remove_all(base_, ec);
    Vek::objectRefDelAll();
  }

  // Leaves one file, named after the agent, for a replay to find. The temporary stream is closed
  // at the end of its statement, so the line is on disk when record returns.
  void record(const std::string& agent, const std::string& line) {
    fs::create_directories(logDir_);
    std::ofstream(logDir_ / agent) << line << "\n";
  }
  // The number of records not yet replayed, since a replay removes its file. A directory iterator
  // throws on a missing directory, so that case is answered with 0 before one is made.
  std::size_t files() const {
    if (!fs::exists(logDir_)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(logDir_), fs::directory_iterator()));
  }

  // Passes true for the const flag, so the check that the result is not const shows the flag is
  // ignored. A null Index goes on as a null pointer.
  static Wrapper fromList(const Index& list) {
    return PersistentRestartLogSm::_fwkType()->genericIf(list.ptr(), true);
  }

  fs::path base_;
  fs::path logDir_;
  // Goes up by one for each record that reaches the sink; the tests use it to see whether a replay
  // has reported anything.
  int reports_ = 0;

 private:
  std::optional<std::string> old_;
  Vek::LogSink previousLog_;
};

TEST_F(RestartLogWrapper, ListConstructorReplaysBeforeReturning) {
  // Has to be written before the wrapper is built, because building it is what triggers the
  // replay.
  record("agentA", "one");
  Wrapper w = fromList(list());
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->isConst());
  EXPECT_TRUE(w->hasNotificationActive());
  EXPECT_EQ(w->type(), PersistentRestartLogSm::_fwkType());
  EXPECT_NE(w->voidPtrIs(Vek::PtrInterface::_fwkType()), nullptr);
  // The file is gone and one report was made by the time fromList returned, so no later event is
  // needed to finish the replay.
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(reports_, 1);

  // A second record for the refused calls below. It must still be there afterwards and the report
  // count must still be 1, which shows that the arguments are checked before any replay.
  record("agentB", "two");
  const Thrown t = thrownBy([&] { fromList(list({wrapString("x")})); });
  EXPECT_EQ(t.type, typeid(UnknownArgE));
  EXPECT_EQ(t.text, "PersistentRestartLogSm");
  EXPECT_EQ(thrownBy([&] { fromList(nullptr); }).text, "Vek::GenericIf::List_");
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(reports_, 1);
}

TEST_F(RestartLogWrapper, InitializedGetSetAndClonesShareTheStateMachine) {
  auto sm = Stage::persistentRestartLogSmFactory();
  // Three wrappers of one state machine: w, its clone and a const one. In contrast to a value
  // wrapper's clone, c refers to the same object, so a set through c is seen by the others.
  Wrapper w = Vek::VekType::genericIf(sm.ptr(), false);
  Wrapper c = w->clone();
  Wrapper readOnly = Vek::VekType::genericIf(sm.ptr(), true);
  EXPECT_FALSE(valueOf<bool>(run(*w, 130, Op::get)));
  // A set has no result to hand back, so the returned wrapper is null.
  EXPECT_EQ(run(*c, 130, Op::set, nullptr, GenericIf::wrapValue(true, false)), nullptr);
  EXPECT_TRUE(valueOf<bool>(run(*w, 130, Op::get)));
  EXPECT_TRUE(sm->initialized());
  Wrapper r = run(*readOnly, 130, Op::get);
  EXPECT_TRUE(valueOf<bool>(r));
  // A const wrapper may still read, and what it returns is const in turn.
  EXPECT_TRUE(r->isConst());

  EXPECT_EQ(thrownBy([&] {
              run(*readOnly, 130, Op::set, nullptr, GenericIf::wrapValue(false, false));
            }).type,
            typeid(ConstE));
  // The refused set would have stored false, so true shows that it changed nothing.
  EXPECT_TRUE(sm->initialized());
  EXPECT_EQ(w->voidPtrIs(PersistentRestartLogSm::_fwkType()), sm.ptr());
  // Both descriptors must give the same address here, so a caller that knows only PtrInterface
  // reaches the same state machine.
  EXPECT_EQ(w->voidPtrIs(Vek::PtrInterface::_fwkType()), sm.ptr());
}

TEST_F(RestartLogWrapper, HandleInitializedRunsOnANonConstWrapperOnly) {
  auto sm = Stage::persistentRestartLogSmFactory();
  Wrapper w = Vek::VekType::genericIf(sm.ptr(), false);
  // Made through the descriptor that w reports and given the entity's address, so the const flag
  // is the sole difference between the two wrappers.
  Wrapper readOnly = w->type()->genericIf_(sm.ptr(), true);

  record("agentA", "one");
  // A method is called as a get of its attribute with the arguments in the index. This one acts on
  // the record files, so a const wrapper refuses it although the operation is a get.
  const Thrown refused = thrownBy([&] { run(*readOnly, 131, Op::get, list()); });
  EXPECT_EQ(refused.type, typeid(ConstE));
  EXPECT_EQ(refused.text, "attempting to modify a const instance");
  EXPECT_EQ(files(), 1u);

  // The argument count is checked before the method runs: one surplus argument names the method,
  // the file stays and nothing is reported.
  EXPECT_EQ(thrownBy([&] { run(*w, 131, Op::get, list({wrapString("x")})); }).text,
            "handleInitialized");
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(reports_, 0);

  // The method returns nothing, so the result wrapper is null; its effect is seen in the removed
  // file and the single report.
  EXPECT_EQ(run(*w, 131, Op::get, list()), nullptr);
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(reports_, 1);
}

struct SmErrorCase {
  const char* what;
  bool isConst;
  Vek::AttributeId attr;
  Op::OpId op;
  // The index and the value are made by functions, so their wrappers are built when the case runs
  // and not with the table.
  std::function<Index()> index;
  std::function<Wrapper()> value;
  std::type_index type;
  std::string text;
};

// The fixture is not parameterised itself, so the parameter interface is added beside it. SetUp,
// TearDown and the helpers are inherited unchanged.
class RestartLogWrapperErrors : public RestartLogWrapper,
                                public testing::WithParamInterface<SmErrorCase> {};

TEST_P(RestartLogWrapperErrors, ThrowTheErrorWithItsText) {
  const SmErrorCase& c = GetParam();
  auto sm = Stage::persistentRestartLogSmFactory();
  Wrapper w = Vek::VekType::genericIf(sm.ptr(), c.isConst);
  // Bait: the call under test must fail before it gets as far as a replay, and this file would
  // disappear if it did not.
  record("agentA", "one");
  const Thrown t = thrownBy([&] { run(*w, c.attr, c.op, c.index(), c.value()); });
  EXPECT_EQ(t.type, c.type) << c.what;
  EXPECT_EQ(t.text, c.text) << c.what;
  // A failed call leaves no trace: the attribute is still false and, in the next check, the record
  // is still waiting.
  EXPECT_FALSE(sm->initialized()) << c.what;
  EXPECT_EQ(files(), 1u) << c.what << ": replayed";
}

// Fill the two function columns for cases that pass no index or no value.
Index noIndex() { return nullptr; }
Wrapper noValue() { return nullptr; }

// For initialized, a missing value names the attribute and a value of the wrong type names the
// type it has; the string "true" is not converted to a bool. For handleInitialized, a set fails
// even with a correct argument list, and on a const wrapper the const error comes first. An
// unknown id names the type, because there is no attribute to name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestartLogWrapperErrors,
    testing::Values(SmErrorCase{"initialized: index", false, 130, Op::get,
                                [] { return Index(wrapString("x")); }, noValue, typeid(BadIndexE),
                                "initialized"},
                    SmErrorCase{"initialized: set without value", false, 130, Op::set, noIndex,
                                noValue, typeid(TypeE), "initialized"},
                    SmErrorCase{"initialized: set of a string", false, 130, Op::set, noIndex,
                                [] { return wrapString("true"); }, typeid(TypeE), "String8"},
                    SmErrorCase{"initialized: delete", false, 130, Op::del, noIndex, noValue,
                                typeid(OpE), "initialized"},
                    SmErrorCase{"handleInitialized: set", false, 131, Op::set,
                                [] { return Index(list()); }, noValue, typeid(OpE),
                                "handleInitialized"},
                    SmErrorCase{"handleInitialized: set, const", true, 131, Op::set,
                                [] { return Index(list()); }, noValue, typeid(ConstE),
                                "attempting to modify a const instance"},
                    SmErrorCase{"handleInitialized: no index", false, 131, Op::get, noIndex,
                                noValue, typeid(TypeE), "Vek::GenericIf::List_"},
                    SmErrorCase{"handleInitialized: not a list", false, 131, Op::get,
                                [] { return Index(wrapString("x")); }, noValue, typeid(TypeE),
                                "Vek::GenericIf::List_"},
                    SmErrorCase{"unknown attribute", false, 140, Op::get, noIndex, noValue,
                                typeid(UnknownAttrE), "PersistentRestartLogSm"}),
    StageTest::NameFromWhat());

TEST_F(RestartLogWrapper, AWrapperOfNoStateMachineRefusesClearly) {
  auto other = Stage::configFactory(Vek::Name("cfg"));
  const Vek::VekType* t = PersistentRestartLogSm::_fwkType();
  // Three ways to end up without a state machine: a null pointer, an entity of another type and
  // the text null. All three have to give a usable wrapper that behaves the same.
  for (Wrapper w : {t->genericIf_(nullptr, false), t->genericIf_(other.ptr(), false),
                    t->genericIf(String8("null"), false)}) {
    ASSERT_TRUE(w);
    EXPECT_EQ(w->voidPtrIs(t), nullptr);
    EXPECT_EQ(w->strRep(), "null");
    // The failure comes when the attribute is used, not when the wrapper is made. Get and set of
    // 130 and the call of 131 each report the missing object.
    EXPECT_EQ(thrownBy([&] { run(*w, 130, Op::get); }).type, typeid(NullE));
    EXPECT_EQ(
        thrownBy([&] { run(*w, 130, Op::set, nullptr, GenericIf::wrapValue(true, false)); }).type,
        typeid(NullE));
    const Thrown t2 = thrownBy([&] { run(*w, 131, Op::get, list()); });
    EXPECT_EQ(t2.type, typeid(NullE));
    EXPECT_EQ(t2.text, "PersistentRestartLogSm");
  }
  // Asking for a foreign type is an error even when nothing is wrapped. Asking for the wrapper's
  // own type, as in the loop, gives a null pointer instead.
  EXPECT_EQ(thrownBy([&] {
              t->genericIf_(nullptr, false)->voidPtrIs(PersistentRestartLogConstants::_fwkType());
            }).text,
            "PersistentRestartLogSm");
}

TEST_F(RestartLogWrapper, TextNamesAStateMachine) {
  auto sm = Stage::persistentRestartLogSmFactory();
  // The text is looked up among these names. TearDown deletes them again, so later tests can use
  // "sm" and "cfg" afresh.
  Vek::objectRefIs(String8("sm"), sm);
  Vek::objectRefIs(String8("cfg"), Stage::configFactory(Vek::Name("cfg")));
  const Vek::VekType* t = PersistentRestartLogSm::_fwkType();
  Wrapper w = t->genericIf(String8("sm"), true);
  // The wrapper found by name refers to the same state machine as sm and takes its const flag from
  // the call.
  EXPECT_EQ(w->voidPtrIs(t), sm.ptr());
  EXPECT_TRUE(w->isConst());
  EXPECT_TRUE(w->hasNotificationActive());
  // The name exists but belongs to a Config, so it is refused and does not turn into a wrapper of
  // nothing.
  EXPECT_THROW(t->genericIf(String8("cfg"), false), Vek::RangeException);
  // The name takes columns 0 and 1 and the space column 2, so the dot is reported at column 3.
  EXPECT_EQ(rangeErrorOf([&] { t->genericIf(String8("sm ."), false); }),
            "junk at column 3 deserializing sm .");
}

}  // namespace
