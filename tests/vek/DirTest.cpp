// Directory entries: by name, each referring to an entity, one per name.
#include <Vek/Entity.h>
#include <Vek/Exception.h>

#include <gtest/gtest.h>

#include <utility>

namespace {

using Vek::Dir;
using Vek::Ptr;

TEST(DirTest, EntriesByNameReferToTheirEntityAndReplaceOnePerName) {
  Ptr<Dir> dir = Vek::dirFactory("d");
  Ptr<Dir> a = Vek::dirFactory("a");
  Ptr<Dir> b = Vek::dirFactory("b");
  EXPECT_FALSE(dir->entry("x"));
  auto first = Vek::make<Dir::Entry>(Vek::Name("x"), a);
  dir->entryIs(first);
  EXPECT_EQ(dir->entry("x"), first);
  EXPECT_EQ(dir->entry("x")->entity(), a.ptr());
  EXPECT_FALSE(dir->entry("X")) << "names differ in letter case";
  // A second entry of the name takes the first one's place.
  auto second = Vek::make<Dir::Entry>(Vek::Name("x"), b);
  dir->entryIs(second);
  EXPECT_EQ(dir->entry("x"), second);
  EXPECT_EQ(first->references(), 1u) << "the directory let the replaced entry go";
  EXPECT_EQ(std::as_const(*dir).entry("x")->syncState(), 0u);
  second->syncStateIs(3);
  EXPECT_EQ(dir->entry("x")->syncState(), 3u);
  EXPECT_THROW(dir->entryIs(nullptr), Vek::RangeException);
  EXPECT_EQ(dir->entry("x"), second);
}

}  // namespace
