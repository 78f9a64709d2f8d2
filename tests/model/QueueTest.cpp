/*
 * Exercises the log queue of an InstanceLog: appending, removing from the front, setting and
 * deleting by index, and the lifetime of single entries. The fixture attaches a reactor that
 * writes the reported indices to `told`, so a test can compare the queue's contents, its head and
 * next index words, and its notifications after the same call. Tests clear `told` after their
 * setup so that only the calls under test count. The last test sends the value types through a
 * loopback attribute log and reads them back.
 */
#include <Stage/Stage.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Stage::InstanceLog;
using Stage::LogEntry;

struct LogReactor : InstanceLog::Notifiee {
  // Must be set before a hook can run, because the hooks write through it without a check; SetUp
  // does so before attaching the reactor.
  std::vector<std::string>* log = nullptr;
  void onLog(unsigned int i) override { log->push_back("log " + std::to_string(i)); }
  void onLogMetadata() override { log->push_back("metadata"); }
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor = Vek::make<LogReactor>();
    reactor->log = &told;
    reactor->isRegisteredNotifieeIs(true);
    reactor->notifierIs(il);
  }

  std::vector<unsigned> indices() const {
    std::vector<unsigned> out;
    for (auto it = il->log().iterator(); it; ++it) out.push_back(it->index());
    return out;
  }
  void words(unsigned head, unsigned next) {
    EXPECT_EQ(il->logMetadata().headIndex(), head);
    EXPECT_EQ(il->logMetadata().nextIndex(), next);
  }
  static LogEntry entry(unsigned i) { return LogEntry(double(i), "m" + std::to_string(i)); }

  Vek::Ptr<InstanceLog> il = Stage::instanceLogFactory("il");
  Vek::Ptr<LogReactor> reactor;
  std::vector<std::string> told;
};

// Indices are not reused when the queue runs empty: five appends and five removals leave both
// words at 5, not 0. A removal reports the index that left.
TEST_F(QueueTest, EnqueueAndDequeueAdvanceBothWords) {
  il->logEnq(entry(0));
  words(0, 1);
  EXPECT_EQ(il->log().count(), 1u);
  for (unsigned i = 1; i < 5; ++i) il->logEnq(entry(i));
  told.clear();
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(il->logDeq(), entry(i));
  EXPECT_EQ(told, (std::vector<std::string>{"log 0", "log 1", "log 2", "log 3", "log 4"}));
  words(5, 5);
  told.clear();
  EXPECT_EQ(il->logDeq(), LogEntry());  // empty: {0.0, ""}, silent, words unchanged
  EXPECT_TRUE(told.empty());
  words(5, 5);
}

// The queue's own references: the head's (or a predecessor's link) and the tail's. An
// entry that someone still holds after it left the queue keeps its value and index.
TEST_F(QueueTest, ADequeuedEntryStillHeldKeepsItsValue) {
  il->logEnq(entry(0));
  EXPECT_EQ(il->log().head()->references(), 2u);
  il->logEnq(entry(1));
  EXPECT_EQ(il->log().head()->references(), 1u);
  EXPECT_EQ(il->log().tail()->references(), 2u);
  Vek::Ptr<const InstanceLog::VekLog> held = il->log().head();
  EXPECT_EQ(il->logDeq(), entry(0));
  EXPECT_EQ(held->references(), 1u);
  EXPECT_EQ(held->value(), entry(0));
  EXPECT_EQ(held->index(), 0u);
  // The entry is unlinked as it leaves, so holding it does not keep its successors alive.
  EXPECT_EQ(held->next, nullptr);
  EXPECT_EQ(il->logDeq(), entry(1));
  EXPECT_EQ(il->logDeq(), LogEntry());
  EXPECT_EQ(held->value(), entry(0));
}

// Entries made on one thread outlive their queue and that thread, and go on another;
// so do those of a queue that made and dropped many more than it kept.
TEST(QueueEntryMemory, EntriesOutliveTheirQueueAndThread) {
  // Switched on before the first entry exists and off only after both threads have been joined,
  // because the entries' counts are changed on more than one thread.
  Vek::VFPtrInterface::enableThreadSafePointers = true;
  std::vector<Vek::Ptr<const InstanceLog::VekLog>> kept;
  std::thread maker([&kept] {
    auto il = Stage::instanceLogFactory("il");
    for (unsigned i = 0; i < 20000; ++i) {
      il->logEnq(LogEntry(double(i), "m"));
      if (i % 997 == 0) kept.push_back(il->log().tail());
      // Two of three rounds remove an entry, 13333 in all, so indices 0 to 13332 leave early. Of
      // the 21 kept entries, the 14 up to 12961 were dequeued, and the 7 from 13958 on were still
      // queued when the queue went.
      if (i % 3 != 0) il->logDeq();
    }
  });
  maker.join();
  std::thread user([&kept] {
    for (std::size_t k = 0; k < kept.size(); ++k) {
      EXPECT_EQ(kept[k]->index(), k * 997);
      EXPECT_EQ(kept[k]->value(), LogEntry(double(k * 997), "m"));
      EXPECT_EQ(kept[k]->references(), 1u);
    }
    kept.clear();
  });
  user.join();
  Vek::VFPtrInterface::enableThreadSafePointers = false;
}

TEST_F(QueueTest, RemovingTheTailLetsTheNextAppendReuseItsIndex) {
  for (unsigned i = 0; i < 3; ++i) il->logEnq(entry(i));
  // Deleting the last entry moves the next index back from 3 to 2, so the following append gets 2
  // again.
  EXPECT_EQ(il->logDel(2), entry(2));
  words(0, 2);
  il->logEnq(entry(9));
  EXPECT_EQ(indices(), (std::vector<unsigned>{0, 1, 2}));
  EXPECT_EQ(il->log()[2]->value(), entry(9));
}

TEST_F(QueueTest, IndexSpaceFull) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
  };
  const Case cases[] = {
      {"metadata {4, 3} on an empty queue",
       [&] {
         il->logMetadataIs({4, 3});
       }},
      {"entries 0 and 0xfffffffe",
       [&] {
         il->logIs(0, entry(0));
         // Only 0xffffffff lies above this entry, and an append throws rather than use it.
         il->logIs(0xfffffffeu, entry(1));
       }},
  };
  // Appending, and setting the first free index, which leaves the index words as well.
  const bool setAtFirstFree[] = {false, true};
  for (const auto& c : cases) {
    for (const bool set : setAtFirstFree) {
      // Both cases run twice on the same queue, so entries and index words are reset before the
      // setup; deleting the entries alone would leave the words of the previous round.
      il->logDelAll();
      il->logMetadataIs({0, 0});
      c.setUp();
      const auto before = indices();
      const auto words = il->logMetadata();
      told.clear();
      try {
        if (set) {
          il->logIs(il->log().firstFreeIndex(), entry(7));
        } else {
          il->logEnq(entry(7));
        }
        ADD_FAILURE() << c.what;
      } catch (const Vek::RangeException& e) {
        EXPECT_STREQ(e.what(), "linkqueue index space full") << c.what;
      }
      EXPECT_TRUE(told.empty()) << c.what;
      EXPECT_EQ(indices(), before) << c.what;
      if (set) {
        EXPECT_EQ(il->logMetadata(), words) << c.what;
      }
    }
  }
}

TEST_F(QueueTest, MetadataAlwaysNotifies) {
  il->logMetadataIs({0, 0});
  il->logMetadataIs({0, 0});
  EXPECT_EQ(told, (std::vector<std::string>{"metadata", "metadata"}));
}

TEST_F(QueueTest, DeleteByIndexRemovesThatIndexOnly) {
  for (unsigned i = 5; i < 10; ++i) il->logIs(i, entry(i));
  // The head word is moved to 7 while 5 and 6 are still present. logDel(7) still removes exactly
  // the entry with index 7, and an absent index such as 3 returns the default entry in silence.
  il->logMetadataIs({7, 10});
  told.clear();
  EXPECT_EQ(il->logDel(7), entry(7));
  EXPECT_EQ(told, std::vector<std::string>{"log 7"});
  EXPECT_EQ(indices(), (std::vector<unsigned>{5, 6, 8, 9}));
  told.clear();
  EXPECT_EQ(il->logDel(3), LogEntry());
  EXPECT_TRUE(told.empty());
}

// An equal value is silent only if its index is below the entry count. With five entries, index 2
// is below 5 and nothing is told; after two removals three entries remain, and index 3 is told
// although its value is the same.
TEST_F(QueueTest, SetRewritesUnlessEqualBelowTheCount) {
  for (unsigned i = 0; i < 5; ++i) il->logEnq(entry(i));
  told.clear();
  il->logIs(2, entry(2));
  EXPECT_TRUE(told.empty());
  il->logDeq();
  il->logDeq();
  told.clear();
  il->logIs(3, entry(3));  // count 3 is not above 3: reported again
  EXPECT_EQ(told, std::vector<std::string>{"log 3"});
}

TEST_F(QueueTest, SetInsertsInIndexOrder) {
  il->logIs(5, entry(5));
  il->logIs(9, entry(9));
  const auto next = il->logMetadata().nextIndex();
  il->logIs(7, entry(7));
  EXPECT_EQ(indices(), (std::vector<unsigned>{5, 7, 9}));
  EXPECT_EQ(il->log().count(), 3u);
  // Filling the gap at 7 does not touch the next index, which 9 had already set.
  EXPECT_EQ(il->logMetadata().nextIndex(), next);
}

TEST_F(QueueTest, DeleteAllTellsEveryIndexAndDestructionTellsNothing) {
  for (unsigned i = 0; i < 4; ++i) il->logEnq(entry(i));
  told.clear();
  il->logDelAll();
  EXPECT_EQ(told, (std::vector<std::string>{"log 0", "log 1", "log 2", "log 3"}));
  EXPECT_EQ(il->log().count(), 0u);
  for (unsigned i = 0; i < 100000; ++i) il->logEnq(entry(i));  // released iteratively
  // The fixture still holds the reactor after the queue is let go, so a notification during
  // destruction would show up in `told`.
  reactor->isWeakReferenceIs(true);
  told.clear();
  il = nullptr;
  EXPECT_TRUE(told.empty());
}

TEST(ValueStreamTest, ValuesReadBackFromTheAttributeLog) {
  auto in = Vek::make<Vek::NboAttrLog::In>();
  Vek::Ptr<Vek::NboAttrLog::Out> out = Vek::make<Vek::NboAttrLog::LoopbackOut>(in);
  // The explicit length keeps all four bytes; without it the string would end at the zero byte
  // after "a".
  const std::string bytes("a\0b\xff", 4);
  const LogEntry e(-0.0, bytes);
  const Stage::StageInfo s("cls", "stage");
  const InstanceLog::LogMetadata m(7, 0xffffffffu);
  out->nextHeaderIs(Vek::NboAttrLog::MsgHeader{});
  *out << Vek::Connection::Out::TransactToken::begin;
  out << e << s << m;
  *out << Vek::Connection::Out::TransactToken::end;
  ASSERT_TRUE(in->nextMessage());
  // The header and the begin token come before the values in the stream and must be taken first.
  // The values are then read in the order they were written.
  in->nextHeader();
  in->nextToken();
  EXPECT_EQ(LogEntry(in.ptr(), Vek::streamBogon), e);
  EXPECT_EQ(Stage::StageInfo(in.ptr(), Vek::streamBogon), s);
  EXPECT_EQ(InstanceLog::LogMetadata(in.ptr(), Vek::streamBogon), m);
  // Only three values were written, so a fourth read gives a default StageInstance.
  EXPECT_EQ(Stage::StageInstance(in.ptr(), Vek::streamBogon), Stage::StageInstance());
}

}  // namespace
