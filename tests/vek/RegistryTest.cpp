/*
 * Checks how type descriptors are published, created on first use, given attributes and recorded
 * by the introspection reactor. Most tests build throwaway descriptors with newType, change them
 * through their attribute node and queues, and read the result back. An attribute gets onto a
 * type's node when it is created or copied, but onto the type's queue only by a separate call, and
 * many expectations turn on that difference. The publication table, the framework descriptors and
 * the global reactor are shared by the whole process. Tests therefore count from a starting size,
 * use names of their own, or swap state in and restore it afterwards.
 */
#include <Vek/Activity.h>
#include <Vek/Registry.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Vek::Name;
using Vek::Ptr;
using Vek::VekAttr;
using Vek::VekType;
using Flags = VekAttr::AttrFlags;
using IFlags = VekAttr::VekAttrIntrospectionFlags;

// Descriptors fetched by a static initialiser of this program, before main.
struct EarlyFetch {
  const VekType* entity = Vek::Entity::_fwkType();
  const VekType* string8 = Vek::Builtin<Vek::String8>::_fwkType();
  const VekType* name = Vek::Name::_fwkType();
};
// Being a namespace-scope object with a dynamic initialiser, it calls the accessors while other
// units may not have initialised their own globals yet. The accessors must therefore not rely on
// any such global being ready.
const EarlyFetch earlyFetch;

// The result is counted and not marked nondestructing, so the descriptor dies with its last Ptr. A
// test that compares or passes raw pointers to it must keep the Ptr in scope.
Ptr<VekType> newType(const char* name, const VekType* base = nullptr) {
  return Vek::make<VekType>(Name(name), nullptr, base, VekType::VekTypeFlags());
}

// A descriptor for publication: the publication table keeps a plain pointer, so the
// type lives for the process, as a library's descriptors do.
const VekType* processType(const char* name) {
  auto* t = new VekType(Name(name), nullptr, nullptr, VekType::VekTypeFlags());
  // The flag keeps the descriptor alive even if some Ptr takes a reference and later drops the
  // count to zero, which would leave the table with a dangling pointer.
  t->isNondestructingIs(true);
  return t;
}

// Turns the attributes into plain strings in their order, so that one EXPECT_EQ checks content,
// order and length together and prints readable values when it fails.
std::vector<std::string> names(std::span<const Ptr<VekAttr>> attrs) {
  std::vector<std::string> out;
  for (const auto& a : attrs) out.push_back(a->name().string());
  return out;
}

std::vector<std::string> names(std::span<const Name> ns) {
  std::vector<std::string> out;
  for (const auto& n : ns) out.push_back(n.string());
  return out;
}

// ---------------------------------------------------------------------------------------
// Publication

TEST(RegistryPublication, PublishedTypesAreFoundByQualifiedNameInOrder) {
  const VekType* a = processType("A");
  const VekType* b = processType("B");
  // The table belongs to the process and may already hold entries from other code, so the later
  // checks index from this size and not from zero.
  const size_t before = VekType::typeNodes().size();

  EXPECT_EQ(VekType::typeNode("Test::Pub::A"), nullptr);
  EXPECT_EQ(VekType::typeNodeIs(a, "Test::Pub::A"), a);
  EXPECT_EQ(VekType::typeNodeIs(b, "Test::Pub::B"), b);
  EXPECT_EQ(VekType::typeNode("Test::Pub::A"), a);
  // The name is put together at run time, so the lookup has to match by text and cannot succeed
  // through the address of a literal.
  EXPECT_EQ(VekType::typeNode(Name(std::string("Test::Pub::") + "B")), b);
  // Differs from the published name in the case of its last letter only: lookup is case-sensitive.
  EXPECT_EQ(VekType::typeNode("Test::Pub::a"), nullptr);
  EXPECT_EQ(a->qualifiedName(), "Test::Pub::A");

  // Again under the same name: nothing changes. Under a second name: an alias.
  EXPECT_EQ(VekType::typeNodeIs(a, "Test::Pub::A"), a);
  // An alias adds a table entry but leaves the type's own qualified name as the first one it was
  // published under.
  VekType::typeNodeIs(a, "Test::Pub::AliasOfA");
  EXPECT_EQ(VekType::typeNode("Test::Pub::AliasOfA"), a);
  EXPECT_EQ(a->qualifiedName(), "Test::Pub::A");

  const auto nodes = VekType::typeNodes();
  // Three new entries: A, B and the alias. Publishing A again under its own name added none. This
  // is an ASSERT because the lines below index up to before + 2.
  ASSERT_EQ(nodes.size(), before + 3);
  EXPECT_EQ(nodes[before].name, "Test::Pub::A");
  EXPECT_EQ(nodes[before + 1].name, "Test::Pub::B");
  EXPECT_EQ(nodes[before + 1].type, b);
  EXPECT_EQ(nodes[before + 2].name, "Test::Pub::AliasOfA");
}

TEST(RegistryPublication, ATakenNameOrBadArgumentsChangeNothing) {
  const VekType* first = processType("Taken");
  Ptr<VekType> second = newType("Taken");  // refused, so not kept by the table
  VekType::typeNodeIs(first, "Test::Taken");
  // Taken after the one successful publication, so any entry left behind by the refused calls
  // below would show as a larger size.
  const size_t count = VekType::typeNodes().size();

  // Same name but another descriptor, which is a conflict. Repeating the call with the descriptor
  // already published there is accepted, as the previous test shows.
  EXPECT_THROW(VekType::typeNodeIs(second.ptr(), "Test::Taken"), Vek::NameInUseException);
  EXPECT_THROW(VekType::typeNodeIs(nullptr, "Test::Null"), Vek::RangeException);
  EXPECT_THROW(VekType::typeNodeIs(second.ptr(), Name()), Vek::RangeException);

  EXPECT_EQ(VekType::typeNode("Test::Taken"), first);
  EXPECT_EQ(VekType::typeNode("Test::Null"), nullptr);
  EXPECT_EQ(VekType::typeNodes().size(), count);
  // A refusal must come before the type is touched: had the qualified name been set first, the
  // rejected descriptor would claim a name that leads to another one.
  EXPECT_TRUE(second->qualifiedName().empty());
}

// ---------------------------------------------------------------------------------------
// The framework's descriptors

TEST(RegistryFramework, BuiltinDescriptorsAreUniquePerTypeAndStable) {
  struct Case {
    const VekType* type;
    const char* name;
    unsigned size;
  };
  const Case cases[] = {
      {Vek::Builtin<bool>::_fwkType(), "bool", sizeof(bool)},
      {Vek::Builtin<double>::_fwkType(), "double", sizeof(double)},
      {Vek::Builtin<unsigned int>::_fwkType(), "unsigned int", sizeof(unsigned int)},
      {Vek::Builtin<int>::_fwkType(), "int", sizeof(int)},
      {Vek::Builtin<Vek::String8>::_fwkType(), "String8", sizeof(Vek::String8)},
      {Vek::Builtin<Vek::Name>::_fwkType(), "Name", sizeof(Vek::Name)},
      {Vek::Builtin<void*>::_fwkType(), "void*", sizeof(void*)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Stops the test here on a null descriptor, since the next lines dereference it.
    ASSERT_NE(c.type, nullptr);
    EXPECT_EQ(c.type->name(), c.name);
    EXPECT_EQ(c.type->size(), c.size);
    EXPECT_TRUE(c.type->isValue());
    EXPECT_FALSE(c.type->isEntity());
    EXPECT_TRUE(c.type->isNondestructing());
    EXPECT_EQ(c.type->base(), nullptr);
    // Compares each descriptor with those before it, which covers every pair once: 7 cases give 21
    // comparisons. Two types sharing one descriptor would fail here, even if the name and size
    // checks passed.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(c.type, cases[j].type) << cases[j].name;
  }
  // Seconds and double are expected to share one descriptor, so an attribute declared with either
  // has the same value type.
  EXPECT_EQ(Vek::Builtin<Vek::Seconds>::_fwkType(), Vek::Builtin<double>::_fwkType());
  EXPECT_EQ(Vek::Name::_fwkType(), Vek::Builtin<Vek::Name>::_fwkType());
  EXPECT_EQ(Vek::Builtin<bool>::_fwkType(), cases[0].type);
}

TEST(RegistryFramework, AccessorsCalledFromAStaticInitialiserGiveTheSameDescriptors) {
  EXPECT_EQ(earlyFetch.entity, Vek::Entity::_fwkType());
  EXPECT_EQ(earlyFetch.string8, Vek::Builtin<Vek::String8>::_fwkType());
  EXPECT_EQ(earlyFetch.name, Vek::Name::_fwkType());
}

TEST(RegistryFramework, CountedObjectEntityAndDirectoryFormOneLine) {
  const VekType* counted = Vek::PtrInterface::_fwkType();
  const VekType* entity = Vek::Entity::_fwkType();
  const VekType* dir = Vek::Dir::_fwkType();
  const VekType* activity = Vek::ActivityConfig::_fwkType();
  EXPECT_EQ(counted->name(), "PtrInterface");
  EXPECT_EQ(entity->name(), "Entity");
  EXPECT_EQ(dir->name(), "Dir");
  EXPECT_EQ(activity->name(), "ActivityConfig");
  EXPECT_EQ(counted->base(), nullptr);
  EXPECT_EQ(entity->base(), counted);
  EXPECT_EQ(dir->base(), entity);
  EXPECT_EQ(activity->base(), counted);
  EXPECT_TRUE(entity->isEntity());
  EXPECT_TRUE(dir->isEntity());
  // Two steps up the base chain: Dir to Entity, then Entity to PtrInterface. The next line shows
  // that the relation does not hold downwards.
  EXPECT_TRUE(dir->isA(counted));
  EXPECT_FALSE(entity->isA(dir));
  EXPECT_FALSE(activity->isA(entity));
  // The framework's own descriptors join no derived-type queue (the test programs' own
  // types may).
  for (const VekType* base : {counted, entity}) {
    // Membership of a base's queue is separate from the base pointer: Dir has Entity as its base,
    // yet must not appear in Entity's queue. The loop looks for particular pointers instead of
    // expecting an empty queue, because other types may have been added.
    for (const auto& derived : base->derivedTypeQ()) {
      EXPECT_NE(derived.ptr(), dir);
      EXPECT_NE(derived.ptr(), activity);
      EXPECT_NE(derived.ptr(), entity);
    }
  }
  EXPECT_EQ(Vek::Entity::_fwkType(), entity);
}

TEST(RegistryFramework, EntityAttributesAreQueuedAndCopiedForDirectories) {
  const VekType* entity = Vek::Entity::_fwkType();
  const std::vector<std::string> expected = {"name", "parent", "fullName",
                                             "vekNboAttrLogSaForMsgChannel"};
  // The queue and the attribute node are two containers. For Entity they must list the same names
  // in the same order, so both are checked against one list.
  EXPECT_EQ(names(entity->attributeQ()), expected);
  EXPECT_EQ(names(entity->typeAttr()->attrs()), expected);

  Ptr<const VekAttr> name = entity->typeAttr()->attr("name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->attributeId(), Vek::entityNameAttrId);
  EXPECT_EQ(name->valueType(), Vek::Name::_fwkType());
  EXPECT_EQ(name->owner(), entity);
  // The parent attribute refers back to the descriptor that owns it, so its value type must be the
  // very same object.
  EXPECT_EQ(entity->typeAttr()->attr("parent")->valueType(), entity);

  const VekType* dir = Vek::Dir::_fwkType();
  // Must hold before the loop, which indexes both queues in step.
  ASSERT_EQ(names(dir->attributeQ()), expected);
  for (size_t i = 0; i < expected.size(); ++i) {
    const VekAttr& copy = *dir->attributeQ()[i];
    EXPECT_EQ(copy.owner(), dir);
    // A copy is a new object owned by Dir that remembers the attribute it came from, while its id
    // stays that of the original.
    EXPECT_EQ(copy.copiedFrom(), entity->attributeQ()[i].ptr());
    EXPECT_EQ(copy.attributeId(), entity->attributeQ()[i]->attributeId());
    // Compares addresses, so that the node and the queue are known to share one copy and not hold
    // two equal ones.
    EXPECT_EQ(dir->typeAttr()->attr(copy.name()).ptr(), &copy);
  }
}

TEST(RegistryFramework, CreationHooksDefaultToUnsupported) {
  const VekType* entity = Vek::Entity::_fwkType();
  // Written as try and catch because the message is checked too, which EXPECT_THROW cannot do.
  // FAIL reports the case where the call returns normally.
  try {
    entity->newEntity(Name("x"), nullptr);
    FAIL() << "no exception";
  } catch (const Vek::UnsupportedOperationException& e) {
    EXPECT_STREQ(e.what(), "newEntity: not supported by type Entity");
  }

  // The directory descriptor creates directories by name.
  Ptr<Vek::Entity> d = Vek::Dir::_fwkType()->newEntity(Name("etc"), nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name(), "etc");
  // The hook returns a pointer to Entity, so the cast is needed to show that the object made is
  // really a Dir.
  EXPECT_NE(dynamic_cast<Vek::Dir*>(d.ptr()), nullptr);
}

TEST(RegistryFramework, NondestructingDescriptorSurvivesItsLastRelease) {
  auto* raw = new VekType(Name("Survivor"), nullptr, nullptr, VekType::VekTypeFlags());
  // Must be set before the block below, whose Ptr takes over the reference that the new object
  // starts with and drops it at the closing brace. Without the flag, that release would destroy
  // the object and the next lines would read freed memory.
  raw->isNondestructingIs(true);
  { Ptr<VekType> last(raw, Vek::adoptRef); }
  EXPECT_EQ(raw->references(), 0u);
  EXPECT_EQ(raw->name(), "Survivor");  // still alive (the sanitizers would object)
  // Clearing the flag does not destroy anything by itself, even though the count is already zero;
  // it takes another release to do that.
  raw->isNondestructingIs(false);
  // The temporary raises the count from 0 to 1 and drops it again at the semicolon. It must not
  // adopt, as there is no reference left to take over. The braces matter as well: with parentheses
  // the statement would declare a variable named raw.
  Ptr<VekType>{raw};  // the next last release destroys it
}

TEST(RegistryFramework, ForcePointerAccessCountsEachCall) {
  // The counter runs for the whole process, so only the difference is checked.
  const auto before = Vek::forcePointerAccessHCount();
  auto star = &Ptr<Vek::Entity>::operator*;
  auto arrow = &Ptr<Vek::Entity>::operator->;
  Vek::forcePointerAccessH(&star);
  Vek::forcePointerAccessH(&arrow);
  EXPECT_EQ(Vek::forcePointerAccessHCount(), before + 2);
}

// ---------------------------------------------------------------------------------------
// Attributes and the attribute node

TEST(RegistryAttr, IntrospectionFlagsAcceptUpTo0x3f) {
  // Proves that the largest accepted value can be used in a constant expression, where a throwing
  // check would not compile.
  static_assert(IFlags(0x3f).value() == 0x3f);
  for (std::uint32_t v : {0u, 1u, 0x22u, 0x3fu}) EXPECT_EQ(IFlags(v).value(), v);
  // 0x40 is the smallest refused value, one above the limit of 0x3f, and the last one has all 32
  // bits set. Such values must be refused whole and not masked: masking 0x100 with 0x3f would
  // silently give 0.
  for (std::uint32_t v : {0x40u, 0x100u, 0xffffffffu}) {
    SCOPED_TRACE(v);
    try {
      IFlags f(v);
      FAIL() << "accepted " << f.value();
    } catch (const Vek::RangeException& e) {
      EXPECT_STREQ(e.what(), "VekAttrIntrospectionFlags::value > 0x3f not allowed");
      EXPECT_TRUE(e.hasId(Vek::ExceptionId::range));
    }
  }
}

TEST(RegistryAttr, SettingsAreStoredAndReadable) {
  Ptr<VekType> owner = newType("Owner");
  Ptr<VekAttr> a = owner->typeAttr()->attrIs("children", Vek::Entity::_fwkType(), nullptr, nullptr,
                                             Flags(0x9a20143, 0x11000400), 259);
  EXPECT_EQ(a->keyType(), nullptr);
  // Checked before anything is set, so that the later true result is known to come from the
  // setter.
  EXPECT_FALSE(a->hasOwnedCollectionSetting());
  EXPECT_EQ(a->introspectionFlags(), IFlags(0));

  a->keyTypeIs(Vek::Name::_fwkType());
  // Argument names and types go into two parallel queues matched by position, so each name needs
  // its type added in step. Here index 1 pairs agent with Vek::String.
  a->argNameQEnq("name");
  a->argTypeQEnq("Vek::Name");
  a->argNameQEnq("agent");
  a->argTypeQEnq("Vek::String");
  a->keyAttrNameIs("name");
  // Zero is a real setting and not the same as unset, which is why presence is asked through
  // hasOwnedCollectionSetting and cannot be read from the value.
  a->ownedCollectionSettingIs(0);
  a->introspectionFlagsIs(IFlags(0x23));

  EXPECT_EQ(a->keyType(), Vek::Name::_fwkType());
  EXPECT_EQ(names(a->argNameQ()), (std::vector<std::string>{"name", "agent"}));
  EXPECT_EQ(names(a->argTypeQ()), (std::vector<std::string>{"Vek::Name", "Vek::String"}));
  EXPECT_EQ(a->keyAttrName(), "name");
  EXPECT_TRUE(a->hasOwnedCollectionSetting());
  EXPECT_EQ(a->ownedCollectionSetting(), 0u);
  EXPECT_EQ(a->introspectionFlags(), IFlags(0x23));
  EXPECT_EQ(a->flags(), Flags(0x9a20143, 0x11000400));
  EXPECT_EQ(a->attributeId(), 259);
  EXPECT_EQ(a->owner(), owner.ptr());
  EXPECT_EQ(a->valueType(), Vek::Entity::_fwkType());
}

TEST(RegistryAttr, NodeFindsCreatesAndDeletesByName) {
  Ptr<VekType> t = newType("Node");
  Vek::VekTypeAttr* node = t->typeAttr();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->owner(), t.ptr());
  EXPECT_EQ(node->name(), "Node");
  // Looking up or deleting a missing name gives null and does not throw, so callers may delete
  // first without testing.
  EXPECT_EQ(node->attr("name"), nullptr);
  EXPECT_EQ(node->attrDel("name"), nullptr);

  // Created first because the next attribute takes it as its anchor.
  Ptr<VekAttr> key = node->attrIs("name", Vek::Name::_fwkType(), nullptr, nullptr, Flags(1, 2), 1);
  Ptr<VekAttr> coll =
      node->attrIs("items", t, key.ptr(), nullptr, Flags(0x9a20143, 0x1000400), 258);
  Ptr<VekAttr> fn =
      node->attrIs("fn", Vek::Builtin<void*>::_fwkType(), nullptr, nullptr, Flags(1, 0x400), 0);
  EXPECT_EQ(node->attr("items").ptr(), coll.ptr());
  EXPECT_EQ(coll->anchor(), key.ptr());
  EXPECT_EQ(coll->anchorExtra(), nullptr);
  EXPECT_EQ(names(node->attrs()), (std::vector<std::string>{"name", "items", "fn"}));

  // A taken name is refused and the first attribute stays.
  EXPECT_THROW(node->attrIs("items", t, nullptr, nullptr, Flags(), 300), Vek::NameInUseException);
  // Still 258 and not the 300 of the refused call, so the attempt neither replaced nor altered the
  // first attribute.
  EXPECT_EQ(node->attr("items")->attributeId(), 258);
  EXPECT_THROW(node->attrIs(Name(), t, nullptr, nullptr, Flags(), 1), Vek::RangeException);

  // Delete, then create again: the new one comes last.
  EXPECT_EQ(node->attrDel("items").ptr(), coll.ptr());
  EXPECT_EQ(node->attr("items"), nullptr);
  Ptr<VekAttr> again = node->attrIs("items", t, nullptr, nullptr, Flags(), 258);
  // The order is that of creation among the attributes present: deleting items gives up its middle
  // place, and the new one goes to the end.
  EXPECT_EQ(names(node->attrs()), (std::vector<std::string>{"name", "fn", "items"}));
  EXPECT_EQ(node->attr("items").ptr(), again.ptr());
  // The node is no queue: the caller queues what it wants.
  EXPECT_TRUE(t->attributeQ().empty());
}

TEST(RegistryAttr, CopyForTypeMakesAnEqualAttributeOfTheOtherType) {
  Ptr<VekType> base = newType("Base");
  Ptr<VekType> derived = newType("Derived", base.ptr());
  Ptr<VekAttr> baseKey =
      base->typeAttr()->attrIs("name", Vek::Name::_fwkType(), nullptr, nullptr, Flags(), 1);
  Ptr<VekAttr> original = base->typeAttr()->attrIs("items", base, baseKey.ptr(), nullptr,
                                                   Flags(0x9a20143, 0x11000400), 258);
  original->keyTypeIs(Vek::Name::_fwkType());
  original->argNameQEnq("name");
  original->argTypeQEnq("Vek::Name");
  original->keyAttrNameIs("name");
  original->ownedCollectionSettingIs(0);
  original->introspectionFlagsIs(IFlags(0x22));

  // The key has to be copied before the attribute anchored to it. Copying items looks for an
  // attribute called name on the derived type's node, and that exists only once this line has run.
  Ptr<VekAttr> derivedKey = baseKey->copyForType(derived);
  Ptr<VekAttr> copy = original->copyForType(derived);
  EXPECT_EQ(copy->owner(), derived.ptr());
  EXPECT_EQ(copy->name(), "items");
  // Copying changes the owner and the anchor but not the value type, which stays base although the
  // copy belongs to derived.
  EXPECT_EQ(copy->valueType(), base.ptr());
  EXPECT_EQ(copy->keyType(), Vek::Name::_fwkType());
  EXPECT_EQ(copy->flags(), original->flags());
  EXPECT_EQ(copy->introspectionFlags(), IFlags(0x22));
  EXPECT_EQ(copy->attributeId(), 258);
  EXPECT_EQ(names(copy->argTypeQ()), std::vector<std::string>{"Vek::Name"});
  EXPECT_EQ(copy->keyAttrName(), "name");
  EXPECT_TRUE(copy->hasOwnedCollectionSetting());
  EXPECT_EQ(copy->copiedFrom(), original.ptr());
  // The anchor is the new owner's attribute of the anchor's name.
  EXPECT_EQ(copy->anchor(), derivedKey.ptr());
  EXPECT_EQ(original->anchor(), baseKey.ptr());
  // The copy is on the derived type's node, not yet on its queue; the original stays put.
  EXPECT_EQ(derived->typeAttr()->attr("items").ptr(), copy.ptr());
  EXPECT_EQ(base->typeAttr()->attr("items").ptr(), original.ptr());
  EXPECT_TRUE(derived->attributeQ().empty());

  // The first copy already took the name on the derived node, so a second one is refused like any
  // other duplicate.
  EXPECT_THROW(original->copyForType(derived), Vek::NameInUseException);
  EXPECT_THROW(original->copyForType(nullptr), Vek::RangeException);
}

TEST(RegistryAttr, EnumTypeGetsItsValueAttribute) {
  Ptr<VekType> e = newType("Mode");
  e->isValueIs(true);
  // Turning the flag on is what creates the value attribute on the node; nothing here calls attrIs
  // for it.
  e->isEnumTypeIs(true);
  Ptr<const VekAttr> value = e->typeAttr()->attr("value");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->attributeId(), Vek::enumValueAttrId);
  EXPECT_EQ(value->valueType(), Vek::Builtin<unsigned int>::_fwkType());

  // The value attribute can be set through a const descriptor, as the accessors hand out pointers
  // to const.
  const VekType& readOnly = *e;
  readOnly.valAttrIs(value.ptr());
  EXPECT_EQ(e->valAttr(), value.ptr());
  // Setting the flag again must neither add a second attribute nor throw for the taken name, so
  // the count stays at 1.
  e->isEnumTypeIs(true);  // once only
  EXPECT_EQ(e->typeAttr()->attrCount(), 1u);
}

// ---------------------------------------------------------------------------------------
// Type queues and the lazy accessor scheme

TEST(RegistryType, QueuesKeepTheirOrder) {
  Ptr<VekType> base = newType("Base");
  Ptr<VekType> a = newType("A", base.ptr());
  Ptr<VekType> b = newType("B", base.ptr());
  Ptr<VekType> c = newType("C", base.ptr());
  const VekType& constBase = *base;
  // Queued as B, A, C, which is neither the order of creation nor that of the names, so a queue
  // that sorted its entries would fail. The size of 3 also shows that passing a base to the
  // constructor does not queue the type: with that, there would be 6 entries.
  constBase.derivedTypeQEnq(b);
  constBase.derivedTypeQEnq(a);
  constBase.derivedTypeQEnq(c);
  ASSERT_EQ(base->derivedTypeQ().size(), 3u);
  EXPECT_EQ(base->derivedTypeQ()[0].ptr(), b.ptr());
  EXPECT_EQ(base->derivedTypeQ()[1].ptr(), a.ptr());
  EXPECT_EQ(base->derivedTypeQ()[2].ptr(), c.ptr());
  EXPECT_THROW(constBase.derivedTypeQEnq(nullptr), Vek::RangeException);

  a->constructorArgNameQEnq("name");
  a->constructorArgTypeQEnq("Vek::Name");
  a->constructorArgNameQEnq("agent");
  a->constructorArgTypeQEnq("Vek::String");
  EXPECT_EQ(names(a->constructorArgNameQ()), (std::vector<std::string>{"name", "agent"}));
  EXPECT_EQ(names(a->constructorArgTypeQ()),
            (std::vector<std::string>{"Vek::Name", "Vek::String"}));

  Ptr<VekAttr> x = a->typeAttr()->attrIs("x", base, nullptr, nullptr, Flags(), 258);
  Ptr<VekAttr> y = a->typeAttr()->attrIs("y", base, nullptr, nullptr, Flags(), 259);
  // y goes in before x although x was created first, so the queue is seen to follow the enqueue
  // calls and not the node.
  a->attributeQEnq(y);
  a->attributeQEnq(x);
  EXPECT_EQ(names(a->attributeQ()), (std::vector<std::string>{"y", "x"}));
  a->defaultCollectionIs(a->typeAttr()->attr("y"));
  EXPECT_EQ(a->defaultCollection(), y.ptr());
}

// A descriptor class for the accessor scheme, with a registration that re-enters it.
struct LazyType : VekType {
  // The constructor takes no arguments, so the fixture passes the base in through this static,
  // which must be set before the first accessor call.
  static const VekType* testBase;
  // Counts constructors that ran to their end. One that throws leaves before the increment and is
  // not counted.
  static int constructed;
  static int registrations;
  static bool failNextConstruction;
  static bool registrationReenters;
  // Stops the recursion: the first registration sets it before calling the accessor, so the nested
  // registration returns at once.
  static bool registrationStarted;
  static bool constructionReenters;
  static int destroyed;
  // The slot that lazyFwkType fills and reads on later calls. It outlives a single test, so the
  // fixture must empty it.
  static LazyType* cache;

  LazyType() : VekType(Name("Lazy"), nullptr, testBase, VekTypeFlags()) {
    if (failNextConstruction) {
      // Cleared before the throw, so the failure happens once and a retry succeeds. As the
      // constructor never finishes, ~LazyType does not run and destroyed stays unchanged.
      failNextConstruction = false;
      throw std::runtime_error("construction failed");
    }
    if (constructionReenters) {
      // Cleared before the nested call, which constructs another LazyType; left set, it would make
      // the constructors recurse without end.
      constructionReenters = false;
      accessor();  // another caller publishes first, as a thread could meanwhile
    }
    ++constructed;
  }
  ~LazyType() override { ++destroyed; }
  static LazyType* accessor() { return Vek::lazyFwkType(cache, &registration); }
  static void registration() {
    ++registrations;
    if (registrationReenters && !registrationStarted) {
      registrationStarted = true;
      accessor();  // fetches, and so creates, the descriptor while registering
    }
  }
};
const VekType* LazyType::testBase = nullptr;
int LazyType::constructed = 0;
int LazyType::registrations = 0;
bool LazyType::failNextConstruction = false;
bool LazyType::registrationReenters = false;
bool LazyType::registrationStarted = false;
bool LazyType::constructionReenters = false;
int LazyType::destroyed = 0;
LazyType* LazyType::cache = nullptr;

class RegistryLazy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new base for each test, so its derived-type queue starts out empty and sizes can be
    // checked exactly.
    base_ = newType("LazyBase");
    LazyType::testBase = base_.ptr();
    LazyType::constructed = LazyType::registrations = LazyType::destroyed = 0;
  }
  void TearDown() override {
    if (LazyType::cache) {
      // The flag has to go before the reference is dropped, or the descriptor would survive its
      // last release and leak from one test into the next.
      LazyType::cache->isNondestructingIs(false);
      // The temporary adopts the reference without adding one and releases it at the semicolon.
      // The slot is then set to null, so the next test creates a fresh descriptor.
      Ptr<VekType>(LazyType::cache, Vek::adoptRef);  // the cache's reference
      LazyType::cache = nullptr;
    }
    LazyType::failNextConstruction = LazyType::registrationReenters = false;
    LazyType::constructionReenters = false;
    LazyType::registrationStarted = false;
  }
  Ptr<VekType> base_;
};

TEST_F(RegistryLazy, CreatesOnceAfterTheRegistrationAndQueuesOnTheBase) {
  LazyType* t = LazyType::accessor();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(LazyType::accessor(), t);
  EXPECT_EQ(LazyType::constructed, 1);
  EXPECT_EQ(LazyType::registrations, 1);
  EXPECT_TRUE(t->isNondestructing());
  ASSERT_EQ(base_->derivedTypeQ().size(), 1u);
  EXPECT_EQ(base_->derivedTypeQ()[0].ptr(), t);
}

// The outer accessor runs the registration, which calls the accessor again. That nested call runs
// the registration a second time and creates the descriptor, and the outer call must then find the
// slot filled. Hence two registrations but one construction.
TEST_F(RegistryLazy, AReenteringRegistrationCreatesTheDescriptorItself) {
  LazyType::registrationReenters = true;
  LazyType* t = LazyType::accessor();
  EXPECT_EQ(LazyType::constructed, 1);
  EXPECT_EQ(LazyType::registrations, 2);  // the nested accessor call ran it again
  EXPECT_EQ(base_->derivedTypeQ().size(), 1u);
  EXPECT_EQ(LazyType::accessor(), t);
}

// Imitates a race on one thread. The outer constructor calls the accessor, which builds and
// publishes a second object before the outer one is finished. Both constructors complete, so
// constructed is 2; the outer object has lost, is deleted, and makes destroyed 1.
TEST_F(RegistryLazy, ACallerThatPublishesSecondDeletesItsOwnAndReturnsTheFirst) {
  LazyType::constructionReenters = true;
  LazyType* t = LazyType::accessor();
  EXPECT_EQ(t, LazyType::cache);
  EXPECT_EQ(LazyType::constructed, 2);
  EXPECT_EQ(LazyType::destroyed, 1);
  ASSERT_EQ(base_->derivedTypeQ().size(), 1u);  // queued by the first only
  EXPECT_EQ(base_->derivedTypeQ()[0].ptr(), t);
  EXPECT_TRUE(t->isNondestructing());
}

TEST_F(RegistryLazy, AFailedConstructionLeavesNoDescriptorAndIsRetried) {
  LazyType::failNextConstruction = true;
  EXPECT_THROW(LazyType::accessor(), std::runtime_error);
  EXPECT_EQ(LazyType::cache, nullptr);
  EXPECT_TRUE(base_->derivedTypeQ().empty());
  LazyType* t = LazyType::accessor();
  ASSERT_NE(t, nullptr);
  // The registration ran before each of the two attempts, while the failed one did not count as
  // constructed.
  EXPECT_EQ(LazyType::registrations, 2);
  EXPECT_EQ(LazyType::constructed, 1);
}

// ---------------------------------------------------------------------------------------
// The introspection reactor

class RegistryIntrospection : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor_ = Vek::IntrospectionReactor::global();
    // The reactor is shared by the whole process, so whatever registry it had is kept and put back
    // in TearDown. Each test records into a new one and starts with no events.
    saved_ = reactor_->registry();
    registry_ = Vek::make<Vek::IntrospectionRegistry>();
    registry_->enabledIs(true);
    reactor_->registryIs(registry_);
  }
  void TearDown() override { reactor_->registryIs(saved_); }

  Ptr<Vek::IntrospectionReactor> reactor_;
  Ptr<Vek::IntrospectionRegistry> saved_;
  Ptr<Vek::IntrospectionRegistry> registry_;
};

TEST_F(RegistryIntrospection, GlobalReactorIsOneObjectWithSettableGates) {
  EXPECT_EQ(Vek::IntrospectionReactor::global().ptr(), reactor_.ptr());
  EXPECT_TRUE(reactor_->attached());
  EXPECT_TRUE(reactor_->attachedAndEnabled());

  // Attached tells whether the reactor has a registry, enabled reads the registry's own gate, and
  // attachedAndEnabled needs both.
  registry_->enabledIs(false);
  EXPECT_TRUE(reactor_->attached());
  EXPECT_FALSE(reactor_->enabled());
  EXPECT_FALSE(reactor_->attachedAndEnabled());

  // Switched on again before detaching, so the final false can only come from the missing
  // registry.
  registry_->enabledIs(true);
  reactor_->registryIs(nullptr);
  EXPECT_FALSE(reactor_->attached());
  EXPECT_FALSE(reactor_->attachedAndEnabled());
}

TEST_F(RegistryIntrospection, DetachedReactorCreatesAttributesAndRecordsNothing) {
  reactor_->registryIs(nullptr);
  Ptr<VekType> t = newType("Quiet");
  reactor_->handleNameSpace("Stage");
  reactor_->handleType(t, nullptr);
  Ptr<VekAttr> a =
      reactor_->defNoninstantiatingAttr(t, "flag", Vek::Builtin<bool>::_fwkType(), nullptr,
                                        Flags(0x220143, 0x1000400), IFlags(2), 258);
  // The calls stay balanced even when nothing records them: one context exit for handleAttr, then
  // one scope exit each for the type and the namespace.
  reactor_->handleAttr(a);
  reactor_->handleAttrContextExit();
  reactor_->handleScopeExit();
  reactor_->handleScopeExit();
  ASSERT_TRUE(a);
  EXPECT_EQ(t->typeAttr()->attr("flag").ptr(), a.ptr());
  EXPECT_EQ(a->introspectionFlags(), IFlags(2));
  // The fixture still holds this registry and its gate is open, so the lack of events comes from
  // the detachment alone.
  EXPECT_TRUE(registry_->events().empty());
  EXPECT_TRUE(registry_->types().empty());
}

TEST_F(RegistryIntrospection, RecordsNestedScopesInOrder) {
  const VekType* entity = Vek::Entity::_fwkType();
  Ptr<VekType> config = newType("Config", entity);
  Ptr<VekType> fatalError = newType("FatalError", entity);
  Ptr<VekType> resetMode = newType("ResetMode");
  Ptr<VekType> eventConfig = newType("EventConfig", entity);
  const Ptr<const VekType> none;
  auto& r = *reactor_;

  r.handleNameSpace("Stage");
  r.handleType(config, entity);
  for (const Ptr<VekAttr>& a : entity->attributeQ()) {
    // The copy lands on Config's node at once but has to be queued by the next line. These copies
    // also provide the name attribute that event is anchored to further down.
    Ptr<VekAttr> copy = a->copyForType(config);
    config->attributeQEnq(copy);
    r.handleAttr(copy);
    r.handleAttrContextExit();
  }
  // Creates the attribute on the node and records it in one call. It opens no attribute context,
  // so no handleAttrContextExit follows, and it does not queue the attribute.
  r.defNoninstantiatingAttr(config, "enabled", Vek::Builtin<bool>::_fwkType(),
                            Vek::Builtin<Vek::String8>::_fwkType(), Flags(0x1a20143, 0x1000400),
                            IFlags(2), 262);
  // Another unit registers inside Config's scope.
  r.handleNameSpace("Stage");
  r.handleType(fatalError, entity);
  r.handleType(resetMode, none);
  // This puts a value attribute on ResetMode's node, but it is not handed to the reactor, so the
  // expected trace shows only none under that type.
  resetMode->isEnumTypeIs(true);
  r.defNoninstantiatingAttr(resetMode, "none", resetMode, none, Flags(0x20001, 0x40200400),
                            IFlags(0), 0);
  // Open at this point: Stage, Config, the inner Stage, FatalError and ResetMode.
  EXPECT_EQ(registry_->openScopes(), 5u);
  // Three exits close ResetMode, FatalError and the inner Stage, innermost first. Two scopes stay
  // open, so the next definition is recorded inside Config again.
  r.handleScopeExit();
  r.handleScopeExit();
  r.handleScopeExit();
  r.defNoninstantiatingAttr(config, "resetMode", resetMode, none, Flags(0x220143, 0x1000400),
                            IFlags(2), 265);
  // Nothing has this name yet, so the call returns null. Deleting first matters where a copied
  // attribute already holds the name, since attrIs would refuse it.
  config->typeAttr()->attrDel("event");
  Ptr<VekAttr> event =
      config->typeAttr()->attrIs("event", eventConfig, config->typeAttr()->attr("name").ptr(),
                                 nullptr, Flags(0x9a20143, 0x11000400), 259);
  // The key, arguments and other settings are complete before handleAttr reports the attribute,
  // and its expected line shows them.
  event->keyTypeIs(Vek::Name::_fwkType());
  event->argNameQEnq("name");
  event->argTypeQEnq("Vek::Name");
  event->argNameQEnq("agent");
  event->argTypeQEnq("Vek::String");
  event->keyAttrNameIs("name");
  event->ownedCollectionSettingIs(0);
  event->introspectionFlagsIs(IFlags(0x22));
  config->attributeQEnq(event);
  r.handleAttr(event);
  r.handleAttrContextExit();
  r.handleScopeExit();
  r.handleScopeExit();

  // Each open scope indents by two spaces, while an attribute context does not indent. A dash
  // stands for no key type, and the anchor, keyAttr, args, owned and copyOf parts appear only
  // where they apply. For example, Config.event has an anchor and owned=0 but no copyOf, as it was
  // created and not copied.
  EXPECT_EQ(registry_->traceText(),
            "namespace Stage\n"
            "  type Config : Entity\n"
            "    attr Config.name id=1 value=Name key=- flags=0x220001,0x400 intro=0x0"
            " copyOf=Entity.name\n"
            "    attrEnd\n"
            "    attr Config.parent id=2 value=Entity key=- flags=0x8020001,0x400 intro=0x8"
            " copyOf=Entity.parent\n"
            "    attrEnd\n"
            "    attr Config.fullName id=3 value=String8 key=- flags=0x20001,0x400 intro=0x8"
            " copyOf=Entity.fullName\n"
            "    attrEnd\n"
            "    attr Config.vekNboAttrLogSaForMsgChannel id=0 value=void* key=- flags=0x1,0x400"
            " intro=0x8 args=(other:Vek::Entity::VekNboAttrLogSa)"
            " copyOf=Entity.vekNboAttrLogSaForMsgChannel\n"
            "    attrEnd\n"
            "    def Config.enabled id=262 value=bool key=String8 flags=0x1a20143,0x1000400"
            " intro=0x2\n"
            "    namespace Stage\n"
            "      type FatalError : Entity\n"
            "        type ResetMode\n"
            "          def ResetMode.none id=0 value=ResetMode key=- flags=0x20001,0x40200400"
            " intro=0x0\n"
            "        end ResetMode\n"
            "      end FatalError\n"
            "    end Stage\n"
            "    def Config.resetMode id=265 value=ResetMode key=- flags=0x220143,0x1000400"
            " intro=0x2\n"
            "    attr Config.event id=259 value=EventConfig key=Name flags=0x9a20143,0x11000400"
            " intro=0x22 anchor=Config.name keyAttr=name"
            " args=(name:Vek::Name, agent:Vek::String) owned=0\n"
            "    attrEnd\n"
            "  end Config\n"
            "end Stage\n");

  EXPECT_EQ(registry_->openScopes(), 0u);
  EXPECT_EQ(registry_->openAttrContexts(), 0u);
  const auto types = registry_->types();
  // Three and not four: EventConfig serves only as a value type and never goes through handleType,
  // so it gets no record.
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].type.ptr(), config.ptr());
  EXPECT_EQ(types[0].base.ptr(), entity);
  EXPECT_EQ(types[2].type.ptr(), resetMode.ptr());
  EXPECT_EQ(types[2].base, nullptr);

  const auto* fe = registry_->typeRecord(fatalError.ptr());
  ASSERT_NE(fe, nullptr);
  // The path lists the scopes around the type, outermost first and without the type itself. Stage
  // appears twice because it was entered again inside Config.
  EXPECT_EQ(fe->scope, (std::vector<Name>{"Stage", "Config", "Stage"}));
  EXPECT_TRUE(fe->attrs.empty());
  EXPECT_EQ(registry_->typeRecord(resetMode.ptr())->scope,
            (std::vector<Name>{"Stage", "Config", "Stage", "FatalError"}));
  EXPECT_EQ(registry_->typeRecord(eventConfig.ptr()), nullptr);

  std::vector<std::string> configAttrs;
  for (const auto& a : registry_->typeRecord(config.ptr())->attrs) {
    configAttrs.push_back(a->name().string());
  }
  // The record follows the order in which attributes were reported, including the two made by
  // defNoninstantiatingAttr. The queue checked next lacks enabled and resetMode, as these were
  // never queued.
  EXPECT_EQ(configAttrs,
            (std::vector<std::string>{"name", "parent", "fullName", "vekNboAttrLogSaForMsgChannel",
                                      "enabled", "resetMode", "event"}));
  // The queue holds what was queued (copies and the node attribute); the node everything.
  EXPECT_EQ(names(config->attributeQ()),
            (std::vector<std::string>{"name", "parent", "fullName", "vekNboAttrLogSaForMsgChannel",
                                      "event"}));
  // Four copies from Entity plus enabled, resetMode and event.
  EXPECT_EQ(config->typeAttr()->attrCount(), 7u);
  EXPECT_EQ(config->typeAttr()->attr("enabled")->keyType(), Vek::Builtin<Vek::String8>::_fwkType());

  registry_->recordDelAll();
  EXPECT_TRUE(registry_->events().empty());
  EXPECT_TRUE(registry_->types().empty());
}

TEST_F(RegistryIntrospection, UnbalancedOrBadCallsAreRefused) {
  Ptr<VekType> t = newType("T");
  // Nothing is open yet, so an exit has nothing to close and must throw instead of taking the
  // depth below zero.
  EXPECT_THROW(reactor_->handleScopeExit(), Vek::InternalException);
  EXPECT_THROW(reactor_->handleAttrContextExit(), Vek::InternalException);
  EXPECT_THROW(reactor_->handleType(nullptr, nullptr), Vek::RangeException);
  EXPECT_THROW(reactor_->handleAttr(nullptr), Vek::RangeException);
  EXPECT_THROW(reactor_->handleNameSpace(""), Vek::RangeException);
  EXPECT_THROW(
      reactor_->defNoninstantiatingAttr(nullptr, "x", nullptr, nullptr, Flags(), IFlags(0), 1),
      Vek::RangeException);
  EXPECT_THROW(
      reactor_->defNoninstantiatingAttr(t, Name(), nullptr, nullptr, Flags(), IFlags(0), 1),
      Vek::RangeException);
  // Arguments are checked before anything is recorded, so none of the refused calls above leaves a
  // trace.
  EXPECT_TRUE(registry_->events().empty());

  // A null value type is accepted, unlike a null owner or an empty name.
  reactor_->defNoninstantiatingAttr(t, "x", nullptr, nullptr, Flags(), IFlags(0), 1);
  EXPECT_THROW(reactor_->defNoninstantiatingAttr(t, "x", nullptr, nullptr, Flags(), IFlags(0), 2),
               Vek::NameInUseException);
  EXPECT_EQ(t->typeAttr()->attr("x")->attributeId(), 1);
  // The duplicate was refused before it could be recorded, so the single event belongs to the
  // first definition, whose id of 1 also stands.
  EXPECT_EQ(registry_->events().size(), 1u);
}

// Run by the ctest entry vek.introspectionFromEnvironment, which sets the variable.
TEST(RegistryEnvironment, GlobalReactorStartsAttachedAndEnabledWhenAsked) {
  const char* env = std::getenv("VEK_INTROSPECTION");
  // Unset, empty and 0 all count as not asked for. The null test has to come first, because the
  // other two read the string.
  if (!env || !*env || std::string_view(env) == "0") {
    GTEST_SKIP() << "needs VEK_INTROSPECTION=1 before the first use of the reactor";
  }
  Ptr<Vek::IntrospectionReactor> r = Vek::IntrospectionReactor::global();
  ASSERT_TRUE(r->attachedAndEnabled());
  r->handleNameSpace("Stage");
  r->handleScopeExit();
  // The exact text requires that this registry recorded nothing earlier in the process. Tests
  // using the fixture above record into a registry of their own and so add nothing here.
  EXPECT_EQ(r->registry()->traceText(), "namespace Stage\nend Stage\n");
}

}  // namespace
