#include <Vek/String.h>
#include <Vek/Types.h>

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace {

TEST(StringTest, CopiesShareTheirBytes) {
  Vek::String8 a("hello");
  Vek::String8 b = a;
  EXPECT_TRUE(a.sharesData(b));
  Vek::Name n(a);
  EXPECT_TRUE(n.sharesData(a));
  EXPECT_EQ(n.view(), "hello");
}

TEST(StringTest, ConstructionFromEveryTextForm) {
  std::string s("x\0y", 3);
  Vek::String8 fromStd(s);
  Vek::String8 fromView{std::string_view(s)};
  Vek::String8 fromPtr("x");
  Vek::Name fromNull(static_cast<const char*>(nullptr));
  EXPECT_EQ(fromStd.size(), 3u);
  EXPECT_EQ(fromStd, fromView);
  EXPECT_EQ(fromPtr, "x");
  EXPECT_TRUE(fromNull.empty());
  EXPECT_EQ(std::string_view(fromStd), s);
  EXPECT_EQ(fromStd.c_str()[3], '\0');
}

TEST(StringTest, ComparisonIsBytewiseAndUnsigned) {
  Vek::String8 a("abc"), b("abd"), prefix("ab"), high("\xff"), low("\x01");
  EXPECT_LT(a, b);
  EXPECT_LT(prefix, a);
  EXPECT_LT(low, high);  // bytes compare unsigned
  EXPECT_LT(Vek::String8(), prefix);
  EXPECT_EQ(Vek::String8(std::string_view("a\0b", 3)), Vek::String8(std::string_view("a\0b", 3)));
  EXPECT_NE(Vek::String8(std::string_view("a\0b", 3)), Vek::String8(std::string_view("a\0c", 3)));
}

TEST(StringTest, HashIsStableAndCachedPerBlock) {
  Vek::String8 a("stage");
  Vek::String8 b(std::string("stage"));
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(a.hash(), Vek::StringN::hash("stage"));
  EXPECT_EQ(Vek::String8().hash(), Vek::StringN::hash(""));
  EXPECT_NE(Vek::StringN::hash("a"), Vek::StringN::hash("b"));
  std::unordered_map<Vek::String8, int> m{{a, 1}};
  EXPECT_EQ(m.at(b), 1);
}

TEST(StringTest, BitReverse) {
  EXPECT_EQ(Vek::bitReverse(0u), 0u);
  EXPECT_EQ(Vek::bitReverse(1u), 0x80000000u);
  EXPECT_EQ(Vek::bitReverse(0x80000000u), 1u);
  EXPECT_EQ(Vek::bitReverse(0x0000000fu), 0xf0000000u);
  EXPECT_EQ(Vek::bitReverse(0x12345678u), 0x1e6a2c48u);
  for (std::uint32_t x : {0u, 7u, 0xdeadbeefu, 0xffffffffu}) {
    EXPECT_EQ(Vek::bitReverse(Vek::bitReverse(x)), x);
  }
}

}  // namespace
