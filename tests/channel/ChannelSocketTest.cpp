// Socket connections: failures of the transport, the output limit, and two processes
// exchanging records under flow control.
#include <Vek/NboAttrLog.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChannelTestSupport.h"

namespace {

using namespace ChannelTest;
using namespace Vek::NboAttrLog;
using Vek::Ptr;
using VekTest::RecordingOut;
using Token = Vek::Connection::Out::TransactToken;

// Checks socket endpoints from buffered output to received messages, first within one process and
// then between two. A test writes to an endpoint, moves the bytes with writeBuffered() and
// readAvailable() or with pump(), and compares what a Collector got with the same messages written
// to a RecordingOut, or the raw bytes with those of a BufferOut. writeNumbered makes this
// possible: a message follows entirely from its number and text size, so either side, even another
// process, can build it again.
void writeNumbered(Out& out, int i, std::size_t textSize) {
  // Number 7 gives entity id 8 and attribute id -493, number 500 attribute id 0. Entity ids start
  // at 1, which leaves 0 for the summary that sendAll writes last.
  out.nextHeaderIs(
      MsgHeader{static_cast<Vek::EntityId>(i) + 1, i % 1000 - 500, i % 2 == 0, 0, 0, i % 3 == 0});
  // The product is unsigned and wraps, so large numbers are well defined and vary all eight bytes.
  // The text repeats one letter chosen by the number: 1 and 27 both give 'b'.
  out << Token::begin << -i << static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull
      << std::string(textSize, static_cast<char>('a' + i % 26)) << (i % 5 == 0) << Token::end;
}

TEST(ChannelSocketTest, WritingToAPeerThatWentAwayClosesWithoutASignal) {
  // With the default action a SIGPIPE would end the test program.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  auto [a, b] = ChannelTest::socketEndpoints();
  // Drops the peer's endpoint and with it the other end of the socket pair. The endpoint a does
  // not learn of it until it writes, so the next message is still buffered normally.
  b = nullptr;
  writeNumbered(*a->out(), 1, 10);
  EXPECT_TRUE(a->wantsWrite());
  a->writeBuffered();
  EXPECT_TRUE(a->closed());
  EXPECT_EQ(a->closeReason(), "connection closed by peer");
  EXPECT_FALSE(a->out()->ready());
  EXPECT_FALSE(a->wantsWrite());
  try {
    // Once closed, the output refuses a message at once instead of buffering bytes that could
    // never leave; the error repeats the close reason and names the cure.
    writeNumbered(*a->out(), 2, 10);
    ADD_FAILURE() << "no error";
  } catch (const Vek::Exception& e) {
    EXPECT_STREQ(e.what(),
                 "attribute-log output to b: connection closed by peer; remove the connection's "
                 "adapters (vekNboAttrLogSaDel)");
  }
  // The signal action belongs to the whole process, so later tests need the old one back. The
  // checks above are EXPECTs, so a failed one still gets here.
  std::signal(SIGPIPE, previous);
}

TEST(ChannelSocketTest, ClosingSendsWhatIsBufferedThenTheEnd) {
  auto [a, b] = ChannelTest::socketEndpoints();
  writeNumbered(*a->out(), 3, 100);
  EXPECT_GT(a->bufferedOutBytes(), 0u);  // below the flush threshold: still buffered
  // Nothing was written to the socket so far, so close() itself has to send the buffered message
  // before it ends the connection; b must see the message first and the end after it.
  a->close();
  EXPECT_EQ(a->fd(), -1);
  Collector got(*b);
  ASSERT_TRUE(ChannelTest::pump({a, b}, [&] { return b->closed(); }));
  Ptr<RecordingOut> expected = Vek::make<RecordingOut>();
  writeNumbered(*expected, 3, 100);
  EXPECT_EQ(got.messages, std::vector<std::vector<std::string>>{expected->messageTexts(0)});
  EXPECT_EQ(b->closeReason(), "connection closed by peer");
}

TEST(ChannelSocketTest, AFrameAboveTheOutputLimitIsRefusedAndWhatWasTakenArrives) {
  // Long frames, and short ones that the output queues without its sink.
  for (const std::size_t textSize : {std::size_t(8000), std::size_t(10)}) {
    SCOPED_TRACE(textSize);
    auto [a, b] = ChannelTest::socketEndpoints();
    // With small socket buffers and no reader yet, the kernel takes little and the rest piles up
    // in the endpoint until the limit is reached.
    a->socketBuffersIs(4096, 0);
    a->outputLimitIs(0);  // raised to one largest frame
    EXPECT_EQ(a->outputLimit(), Out::standardMaxMessageSize + Out::maxFrameHeaderSize);
    a->outputLimitIs(100000);
    int taken = 0;
    for (;; ++taken) {
      try {
        writeNumbered(*a->out(), taken, textSize);  // regardless of room, as markers are
      } catch (const Vek::RangeException& e) {
        EXPECT_NE(std::string(e.what()).find("would pass the limit of 100000"), std::string::npos)
            << e.what();
        break;
      }
      // Ends the test if the limit never takes effect, instead of filling memory.
      ASSERT_LT(taken, 100000);
    }
    // The refused message counts as dropped and not as sent, so messagesSent() equals the number
    // that the receiver must get.
    EXPECT_EQ(a->out()->messagesDropped(), 1u);
    EXPECT_EQ(a->out()->messagesSent(), std::uint64_t(taken));
    // The refusal may come only when the next frame really does not fit. A frame is taken as its
    // text plus at most 100 bytes, so with 8000 characters more than 91900 bytes must be waiting,
    // with 10 more than 99890.
    EXPECT_GT(a->bufferedOutBytes(), 100000u - (textSize + 100));
    Collector got(*b);
    ASSERT_TRUE(
        ChannelTest::pump({a, b}, [&] { return got.messages.size() == std::size_t(taken); }));
    Ptr<RecordingOut> expected = Vek::make<RecordingOut>();
    for (int i = 0; i < taken; ++i) writeNumbered(*expected, i, textSize);
    // The refusal must leave no trace in the stream: the messages taken before it arrive complete
    // and in order, and both ends count the same number of bytes.
    for (int i = 0; i < taken; ++i) ASSERT_EQ(got.messages[i], expected->messageTexts(i));
    EXPECT_EQ(a->bufferedOutBytes(), 0u);
    EXPECT_EQ(a->bytesWritten(), b->bytesRead());
  }
}

TEST(ChannelSocketTest, AReadTellsWhetherItTookAllTheSocketHeld) {
  auto [a, b] = ChannelTest::socketEndpoints();
  Collector got(*b);
  b->readAvailable();
  EXPECT_TRUE(b->readDrained()) << "nothing to read";
  // Larger socket buffers let all 2000 messages wait in the socket, so that the later reads find
  // more than one of them may take.
  a->socketBuffersIs(1 << 20, 0);
  b->socketBuffersIs(0, 1 << 20);
  b->inputLimitIs(0);  // one largest frame
  constexpr int n = 2000;
  for (int i = 0; i < n; ++i) writeNumbered(*a->out(), i, 100);
  // Nobody reads during this loop, so it ends only if the socket takes everything; the bound on
  // spins turns a buffer that is too small into a failure instead of a hang.
  for (int spins = 0; a->bufferedOutBytes() > 0; ++spins) {
    a->writeBuffered();
    ASSERT_LT(spins, 100000);
  }
  // More than 196608 bytes have to be waiting, or the input limit would not cut the reads short
  // and the checks below would prove nothing.
  ASSERT_GT(a->bytesWritten(), 3 * 65536u);
  b->readAvailable();
  EXPECT_FALSE(b->readDrained()) << "the read stopped at the input limit";
  // Starts at 1 for the read made just above, which stopped at the limit.
  int reads = 1;
  for (; !b->readDrained(); ++reads) {
    ASSERT_LT(reads, 100);
    b->readAvailable();
  }
  EXPECT_GT(reads, 2);
  EXPECT_EQ(b->bytesRead(), a->bytesWritten());
  EXPECT_EQ(got.messages.size(), std::size_t(n));
  b->readAvailable();
  EXPECT_TRUE(b->readDrained());
  a->close();
  b->readAvailable();
  EXPECT_TRUE(b->closed());
  // readDrained() means that a read emptied the socket while the connection was open. The read
  // that meets the end reports false, so the two can be told apart by closed().
  EXPECT_FALSE(b->readDrained()) << "the end is no short read";
}

// The bytes of the peer's end `fd`: exactly n, then nothing more.
std::string readExactly(int fd, std::size_t n) {
  std::string got = StageTest::receivedBytes(fd, n);
  // A poll with timeout 0 returns at once: 0 when nothing is waiting, 1 when the endpoint sent
  // even one byte too many.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "bytes past the expected ones";
  return got;
}

TEST(ChannelSocketTest, QueuedFramesAreTheBytesAndErrorsOfTheBufferedOutput) {
  // Short frames are written in place in the socket's queue and move to the message
  // buffer as they grow; every case writes to both outputs and compares.
  using Write = std::function<void(Out&, const std::function<void()>& flush)>;
  const auto text = [](std::size_t n) { return std::string(n, 'x'); };
  // body(122) makes 3 + 2 + 122 = 127 bytes and body(123) makes 128, so the two cases stand on
  // either side of the bound.
  const auto body = [&](std::size_t n) {
    // Header of three bytes, a string item of 2 + n bytes.
    return [&, n](Out& o, const std::function<void()>&) {
      o.nextRecordIs(MsgHeader{1, 5, true, 0, 0, false});
      o << text(n) << Token::end;
    };
  };
  // A case gets the output and a flush function. For the socket endpoint flush writes out what is
  // buffered, for the BufferOut it does nothing, so flushing must not show in the bytes.
  const struct {
    const char* name;
    Write write;
  } cases[] = {
      {"ids of one byte",
       [](Out& o, auto&) {
         o.nextRecordIs(MsgHeader{1, 5, true, 0, 0, false});
         o << 2.5 << Token::end;
       }},
      {"ids of two bytes",
       [](Out& o, auto&) {
         o.nextRecordIs(MsgHeader{0x80, 264, false, 0, 0, true});
         o << 7u << Token::end;
       }},
      {"ids at the bound of two bytes",
       [](Out& o, auto&) {
         o.nextRecordIs(MsgHeader{0x3fff, -0x3fff, true, 0, 0, true});
         o << false << Token::end;
       }},
      {"ids past two bytes",
       [](Out& o, auto&) {
         // Goes from the header straight to Token::end, so a message without items is covered too.
         o.nextRecordIs(MsgHeader{0x4000, 0x4000, false, 0, 0, false});
         o << Token::end;
       }},
      {"options and kind",
       [](Out& o, auto&) {
         o.nextRecordIs(MsgHeader{3, 7, true, 2, 151, false});
         o << Vek::String8("child") << Token::end;
       }},
      {"header and token apart",
       [](Out& o, auto&) {
         o.nextHeaderIs(MsgHeader{2, -9, true, 0, 0, false});
         o << Token::begin << Token::marker << 1u << Token::end;
       }},
      {"body of 127 bytes", body(122)},
      {"body of 128 bytes", body(123)},
      {"long body",
       [&](Out& o, auto&) {
         o.nextRecordIs(MsgHeader{1, 5, true, 0, 0, false});
         o << 1.5 << text(8000) << true << Token::end;
       }},
      {"text slices",
       [&](Out& o, auto&) {
         // Writing the cursor also advances it, so each round sends the next slice and the loop
         // ends when all 40000 characters are out.
         TextCursor c{Vek::String8(text(40000)), 0};
         while (!c.atEnd()) {
           o.nextRecordIs(MsgHeader{1, 266, true, 0, 0, false});
           o << c << Token::end;
         }
       }},
      {"marker", [](Out& o, auto&) { o.sendTransactionMarker(1, 262, 2, 5); }},
      {"unfinished message dropped by the next",
       [](Out& o, auto&) {
         // This message never gets its Token::end. The next header discards it, and the dropped
         // counts of the two outputs have to agree on that.
         o.nextRecordIs(MsgHeader{1, 5, true, 0, 0, false});
         o << 1.0;
         o.nextRecordIs(MsgHeader{1, 6, true, 0, 0, false});
         o << 2.0 << Token::end;
       }},
      {"flushed while open",
       [](Out& o, const std::function<void()>& flush) {
         o.nextRecordIs(MsgHeader{1, 5, true, 0, 0, false});
         o << 1.0 << Token::end;
         // At the first flush one message is complete and this one is only begun. Its bytes must
         // still come out whole after two flushes, the second between its item and its end.
         o.nextRecordIs(MsgHeader{1, 6, true, 0, 0, false});
         flush();
         o << 2.0;
         flush();
         o << Token::end;
       }},
      {"message too long",
       [&](Out& o, auto&) {
         // No Token::end is written, so the messageOpen() check after the run holds only if the
         // output gives the message up by itself.
         o.nextRecordIs(MsgHeader{1, 5, true, 0, 0, false});
         o << 1.0 << text(40000);
       }},
      // Whole records: at the queue's tail when short, else the same as written item by item.
      {"record in place",
       [](Out& o, auto&) {
         o.recordIs(MsgHeader{0x81, -262, true, 0, 0, false}, [](auto& r) {
           r << Vek::String8("stage12") << true << 7 << 2.5 << 0x7fu << 0x80u << 0xffffffffu;
         });
       }},
      {"record in place of 127 body bytes",
       [&](Out& o, auto&) {
         o.recordIs(MsgHeader{1, 5, true, 0, 0, false},
                    [&](auto& r) { r << Vek::String8(text(122)); });
       }},
      {"record of 128 body bytes",
       [&](Out& o, auto&) {
         o.recordIs(MsgHeader{1, 5, true, 0, 0, false},
                    [&](auto& r) { r << Vek::String8(text(123)); });
       }},
      {"record in place with a short u32 at its end",
       [&](Out& o, auto&) {
         o.recordIs(MsgHeader{1, 5, true, 0, 0, false},
                    [&](auto& r) { r << Vek::String8(text(120)) << 5u; });
       }},
      {"record with a long string then short items",
       [&](Out& o, auto&) {
         o.recordIs(MsgHeader{1, 5, true, 0, 0, false},
                    [&](auto& r) { r << Vek::String8(text(200)) << false << 1.0; });
       }},
      // A header of five bytes: the room left for the items is 122 bytes.
      {"record in place of 127 body bytes after a long header",
       [&](Out& o, auto&) {
         // 5 bytes of header, 2 + 111 for the string and 9 for the double make exactly 127.
         o.recordIs(MsgHeader{0x81, -262, true, 0, 0, false},
                    [&](auto& r) { r << Vek::String8(text(111)) << 2.5; });
       }},
      {"record one byte past 127 after a long header",
       [&](Out& o, auto&) {
         // The string ends at byte 126 (5 + 2 + 119) and the bool needs two bytes, so the record
         // reaches 128 and must come out as if written item by item.
         o.recordIs(MsgHeader{0x81, -262, true, 0, 0, false},
                    [&](auto& r) { r << Vek::String8(text(119)) << true; });
       }},
      {"record with a bool as its 127th body byte",
       [&](Out& o, auto&) {
         // One character less than in the case before: the string ends at 125 and the bool fills
         // bytes 126 and 127.
         o.recordIs(MsgHeader{0x81, 262, true, 0, 0, false},
                    [&](auto& r) { r << Vek::String8(text(118)) << true; });
       }},
      {"record with ids past two bytes",
       [](Out& o, auto&) {
         o.recordIs(MsgHeader{0x4000, 259, true, 0, 0, false}, [](auto& r) { r << 3u; });
       }},
      // Past half the capacity: the queue is flushed as it fills.
      {"records growing the queue",
       [](Out& o, auto&) {
         for (unsigned i = 0; i < 6000; ++i) {
           o.recordIs(MsgHeader{1, 5, true, 0, 0, false}, [&](auto& r) { r << i << 0.5; });
         }
       }},
      {"records around flushes",
       [](Out& o, const std::function<void()>& flush) {
         for (unsigned i = 0; i < 300; ++i) {
           o.recordIs(MsgHeader{2, 7, true, 0, 0, false},
                      [&](auto& r) { r << Vek::String8("key") << (i % 2 == 0); });
           // Flushes after records 0, 100 and 200, so records are added to a queue just emptied as
           // well as to one that holds others.
           if (i % 100 == 0) flush();
         }
       }},
      {"record while a message is open",
       [](Out& o, auto&) {
         // The open message has no end when recordIs() comes in. Whatever the buffered output
         // makes of that, in bytes, counts and error text, the socket's output must do too.
         o.nextRecordIs(MsgHeader{1, 5, true, 0, 0, false});
         o << 1.0;
         o.recordIs(MsgHeader{1, 6, true, 0, 0, false}, [](auto& r) { r << 2.0; });
       }},
      {"item outside a message", [](Out& o, auto&) { o << 1.0; }},
      {"token outside a message", [](Out& o, auto&) { o << Token::end; }},
  };
  auto [fd, peer] = StageTest::socketPair();
  Ptr<SocketEndpoint> a = SocketEndpoint::adopt(fd, "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns an exception into its text and success into an empty string, so one comparison covers
    // whether both outputs fail and with which words.
    const auto run = [&](Out& o, const std::function<void()>& flush) -> std::string {
      try {
        c.write(o, flush);
      } catch (const Vek::Exception& e) {
        return e.what();
      }
      return "";
    };
    Ptr<BufferOut> expected = Vek::make<BufferOut>();
    Out& out = *a->out();
    // One endpoint serves all cases and its counters go on growing, so only the difference over
    // this case can be compared with the fresh BufferOut.
    const std::uint64_t sent = out.messagesSent();
    const std::uint64_t dropped = out.messagesDropped();
    EXPECT_EQ(run(out, [&] { a->writeBuffered(); }), run(*expected, [] {}));
    EXPECT_EQ(out.messagesSent() - sent, expected->messagesSent());
    EXPECT_EQ(out.messagesDropped() - dropped, expected->messagesDropped());
    // A message left open here would run into the next case, which uses the same endpoint.
    EXPECT_FALSE(out.messageOpen());
    a->writeBuffered();
    EXPECT_EQ(readExactly(peer, expected->bytes().size()), expected->bytes());
  }
  ::close(peer);
}

TEST(ChannelSocketTest, AddressesAndConnectionsThatCannotBeAreCleanErrors) {
  TempDir dir;
  const std::string path = dir.path() + "/s";
  EXPECT_THROW(SocketEndpoint::connectUnix(path, "x"), Vek::Exception);
  // A Unix socket address has a fixed space for its path, about a hundred bytes, so 200 characters
  // cannot fit and are refused as a range error.
  EXPECT_THROW(SocketListener::listenUnix(std::string(200, 'p')), Vek::RangeException);
  EXPECT_THROW(SocketListener::listenUnix(""), Vek::RangeException);
  // The host is expected as a numeric address; a name is refused as an argument and not looked up.
  EXPECT_THROW(SocketEndpoint::connectTcp("localhost", 1, "x"), Vek::RangeException);
  EXPECT_THROW(SocketEndpoint::adopt(-1, "x"), Vek::RangeException);
  {
    // The block ends the listener's life, and with it the socket file. The check of the ENOENT
    // text below relies on the path being gone again.
    Ptr<SocketListener> l = SocketListener::listenUnix(path);
    EXPECT_FALSE(l->accepted("none"));                               // nobody waiting: no block
    EXPECT_THROW(SocketListener::listenUnix(path), Vek::Exception);  // the path is taken
  }
  // The texts name the path, the system's reason and, where there is one, the cure.
  const auto thrown = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const Vek::Exception& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(thrown([&] { SocketEndpoint::connectUnix(path, "x"); }),
            "attribute-log socket: cannot connect to " + path + ": " + std::strerror(ENOENT));
  {
    Ptr<SocketListener> l = SocketListener::listenUnix(path);
    EXPECT_EQ(thrown([&] { SocketListener::listenUnix(path); }),
              "attribute-log socket: cannot listen at " + path +
                  " (the path exists: remove a stale socket first): " + std::strerror(EADDRINUSE));
  }
  // The listener removed its path: a new one can take it.
  EXPECT_TRUE(SocketListener::listenUnix(path));
  // Without a port the system picks a free one, which port() then reports. Listening on that same
  // port a second time has to fail.
  Ptr<SocketListener> tcp = SocketListener::listenTcp("127.0.0.1");
  EXPECT_NE(tcp->port(), 0);
  EXPECT_THROW(SocketListener::listenTcp("127.0.0.1", tcp->port()), Vek::Exception);
}

// ---- Two processes ----

constexpr int kMessages = 3000;

// Runs through 40 sizes from 0 to 5850: number 0 has an empty text, 39 the longest, 40 an empty
// one again. Short and long frames thus alternate in one stream.
std::size_t textSizeOf(int i) { return static_cast<std::size_t>(i % 40) * 150; }

// The sending process: writes kMessages numbered messages while its output has room,
// resumes when room comes back, then a summary {written, times without room, resumes}.
// Returns the exit code: 0 when all went out.
int sendAll(const Ptr<SocketEndpoint>& e) {
  e->socketBuffersIs(4096, 0);
  // Room for two of the largest messages only, so that the sender soon has to stop and flow
  // control comes into play.
  e->out()->bufferCapacityIs(2 * Out::standardMaxMessageSize);
  Collector self(*e);
  int next = 0;
  unsigned noRoom = 0;
  // Carries on from next, so it serves both the first burst and each resume without repeating or
  // skipping a number. noRoom counts how often it had to stop early.
  auto writeWhileRoom = [&] {
    while (next < kMessages) {
      if (!e->out()->hasSufficientBuffer()) {
        ++noRoom;
        return;
      }
      writeNumbered(*e->out(), next, textSizeOf(next));
      ++next;
    }
  };
  // Set before the first burst, so no resume can come while there is nothing to continue the
  // writing.
  self.onResume = writeWhileRoom;
  writeWhileRoom();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (next < kMessages) {
    // Code 3 means that not all messages could be written, code 4 below that all were written but
    // did not all leave in time.
    if (std::chrono::steady_clock::now() > until || e->closed()) return 3;
    // POLLOUT is asked for only when the endpoint wants to write. Otherwise a writable socket
    // would end each poll at once and the loop would spin.
    pollfd p{e->fd(), static_cast<short>(e->wantsWrite() ? POLLOUT : 0), 0};
    ::poll(&p, 1, 100);
    // Writing makes room, and the resume that follows calls writeWhileRoom; this is how next
    // advances within the loop.
    e->writeBuffered();
  }
  // Entity id 0 is used by no numbered message. The summary is written after the last of them, so
  // noRoom and the resume count are those of the whole run up to here.
  e->out()->nextHeaderIs(MsgHeader{0, 0, false, 0, 0, false});
  *e->out() << Token::begin << kMessages << noRoom << static_cast<unsigned>(self.resumes)
            << Token::end;
  while (e->bufferedOutBytes() > 0) {
    if (std::chrono::steady_clock::now() > until || e->closed()) return 4;
    pollfd p{e->fd(), POLLOUT, 0};
    ::poll(&p, 1, 100);
    e->writeBuffered();
  }
  e->close();
  return 0;
}

class ChannelProcessTest : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Sockets, ChannelProcessTest, StageTest::socketTransports(),
                         StageTest::transportParamName);

// The receiver pauses while the sender fills its output; the sender sees no room,
// resumes when room comes back, and every message arrives once, in order, intact.
TEST_P(ChannelProcessTest, TwoProcessesExchangeEveryRecordUnderFlowControl) {
  TempDir dir;
  const std::string path = dir.path() + "/s";
  // Stays at -1 for the transports with a listener; the test sv[0] >= 0 later tells both processes
  // which way to connect.
  int sv[2] = {-1, -1};
  Ptr<SocketListener> listener;
  switch (GetParam()) {
    case Transport::socketpair:
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      break;
    case Transport::unixSocket:
      // The listener exists before the fork, so the child can connect at once, even though the
      // parent accepts later.
      listener = SocketListener::listenUnix(path);
      break;
    default:
      listener = SocketListener::listenTcp("127.0.0.1");
      break;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 1 if nothing set another, 2 for an exception, 3 or 4 from sendAll, 0 for
    // success. A test failure in the child could not be seen otherwise.
    int rc = 1;
    try {
      Ptr<SocketEndpoint> e;
      if (sv[0] >= 0) {
        ::close(sv[0]);
        e = SocketEndpoint::adopt(sv[1], "receiver", 1);
      } else if (GetParam() == Transport::unixSocket) {
        e = SocketEndpoint::connectUnix(path, "receiver");
      } else {
        e = SocketEndpoint::connectTcp("127.0.0.1", listener->port(), "receiver");
      }
      rc = sendAll(e);
    } catch (...) {
      rc = 2;
    }
    ::_exit(rc);  // no destructors of the parent's objects run here
  }
  Ptr<SocketEndpoint> e;
  // The parent gives up its copy of the child's end. While that copy was open, the stream would
  // not end when the child closes, and the loop below would run to its deadline.
  if (sv[0] >= 0) {
    ::close(sv[1]);
    e = SocketEndpoint::adopt(sv[0], "sender");
  } else {
    e = ChannelTest::acceptOne(*listener, "sender");
  }
  Collector got(*e);
  ::usleep(300 * 1000);  // the pause: nothing is read meanwhile
  // Ten seconds longer than the sender's own limit, so a stuck sender gives up first and its exit
  // code tells where.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!e->closed() && std::chrono::steady_clock::now() < until) {
    pollfd p{e->fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    e->readAvailable();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(e->closed());
  EXPECT_EQ(e->closeReason(), "connection closed by peer");

  // The numbered messages and the summary after them; one lost or doubled would change the count.
  ASSERT_EQ(got.messages.size(), std::size_t{kMessages} + 1);
  Ptr<RecordingOut> expected = Vek::make<RecordingOut>();
  for (int i = 0; i < kMessages; ++i) writeNumbered(*expected, i, textSizeOf(i));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(got.messages[i], expected->messageTexts(i)) << i;
  const std::vector<std::string>& summary = got.messages.back();
  // The three values are at 2, 3 and 4; two texts come before them and one after.
  ASSERT_EQ(summary.size(), 6u);
  EXPECT_EQ(summary[2], "int " + std::to_string(kMessages));
  EXPECT_NE(summary[3], "u32 0") << "the sender never ran out of room";
  EXPECT_NE(summary[4], "u32 0") << "the sender was never resumed";
  // Every byte read is a frame of those messages or of the summary, encoded again here.
  Vek::NboAttrLog::BufferOut last;
  // The two counts depend on timing, so they are taken from the received texts, with substr(4)
  // skipping "u32 ", and encoded again to learn the size of the summary's frame.
  last.nextHeaderIs(MsgHeader{0, 0, false, 0, 0, false});
  last << Token::begin << kMessages << static_cast<unsigned>(std::stoul(summary[3].substr(4)))
       << static_cast<unsigned>(std::stoul(summary[4].substr(4))) << Token::end;
  EXPECT_EQ(e->bytesRead(), expected->bytes().size() + last.bytes().size());
}

}  // namespace
