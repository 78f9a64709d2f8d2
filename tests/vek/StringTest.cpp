#include <Vek/String.h>
#include <Vek/Types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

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

// At every length that is copied and compared in its own way (a few bytes, half-words,
// words, longer runs): a string holds exactly the bytes it was made of, equals a string
// made apart of the same bytes, and differs from one with any byte changed or one more.
TEST(StringTest, CopyAndEqualityAtEveryLength) {
  for (std::size_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(0x80 + i);
    const Vek::String8 a(bytes), b(bytes);
    EXPECT_EQ(a.view(), bytes);
    EXPECT_EQ(a.c_str()[n], '\0');
    EXPECT_FALSE(a.sharesData(b));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, Vek::String8(bytes + 'x'));
    for (std::size_t i = 0; i < n; ++i) {
      std::string other = bytes;
      other[i] = 'x';
      EXPECT_NE(a, Vek::String8(other)) << "byte " << i;
    }
  }
  EXPECT_NE(Vek::String8("a"), Vek::String8());
  EXPECT_EQ(Vek::String8(""), Vek::String8());
}

// Blocks of every length that the allocator's lists keep and a few beyond, made, freed and
// made again with other bytes from what the lists kept: each holds exactly its bytes and
// its terminator, and hashes its own bytes, not those of the string that had the block.
TEST(StringTest, BlocksComeBackWholeAtEveryLength) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto bytes = [round](std::size_t n) {
      std::string b;
      for (std::size_t i = 0; i < n; ++i) b += static_cast<char>('a' + (i + n + round) % 26);
      return b;
    };
    std::vector<Vek::String8> made;
    for (std::size_t n = 0; n <= 260; ++n) made.emplace_back(bytes(n));
    for (std::size_t n = 0; n <= 260; ++n) {
      const Vek::String8& s = made[n];
      ASSERT_EQ(s.size(), n);
      EXPECT_EQ(s.view(), bytes(n)) << n;
      EXPECT_EQ(s.c_str()[n], '\0') << n;
      EXPECT_EQ(s.hash(), Vek::StringN::hash(bytes(n))) << n;
    }
  }
}

// Every byte and the length reach the hash, at every length the hash reads in its own
// way (a few bytes, one or two words, 16-byte steps and a tail), and the low bits that
// pick a bucket spread keys that differ in a few digits.
TEST(StringTest, HashSeesEveryByteAndSpreadsItsLowBits) {
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string base;
    for (std::size_t i = 0; i < n; ++i) base += static_cast<char>('a' + i % 26);
    const std::uint32_t h = Vek::StringN::hash(base);
    for (std::size_t i = 0; i < n; ++i) {
      std::string other = base;
      other[i] ^= 0x01;
      EXPECT_NE(Vek::StringN::hash(other), h) << "byte " << i;
    }
    EXPECT_NE(Vek::StringN::hash(base + '\0'), h) << "a zero byte more";
  }
  constexpr std::uint32_t buckets = 1024, keys = 4 * buckets;
  std::vector<int> load(buckets);
  for (std::uint32_t i = 0; i < keys; ++i) {
    ++load[Vek::StringN::hash("stage" + std::to_string(i)) & (buckets - 1)];
  }
  EXPECT_LE(*std::max_element(load.begin(), load.end()), 16);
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
