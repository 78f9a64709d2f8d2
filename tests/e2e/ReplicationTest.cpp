// Two processes keep one model in step over a real connection: a source process mounts
// the model tree and makes scripted random changes, this process mirrors it. Over a
// socketpair, a Unix-domain socket and TCP on loopback; with small socket buffers and a
// receiver that pauses; across a reconnect; and with a peer that dies inside a message.
//
// The checks that need the mirror to apply what it receives (and the source to resend
// what it owes) run once the stream adapters do so (Inbound.h) and are skipped until
// then, each with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "Harness.h"
#include "Inbound.h"
#include "Transports.h"

namespace {

using namespace StageE2e;
using Vek::NboAttrLog::SocketEndpoint;
using Vek::NboAttrLog::SocketListener;

constexpr std::uint64_t kSeed = 0x5eed2026;
constexpr std::uint64_t kChanges = 100000;

using StageTest::socketPair;
using StageTest::Transport;

// A scratch folder of the sockets with a path.
class TempDir : public StageTest::TempDir {
 public:
  TempDir() : StageTest::TempDir("stage_e2e") {}
};

// Where the source connects and the mirror accepts.
class Rendezvous {
 public:
  Rendezvous(Transport t, const TempDir& dir) : transport_(t), path_(dir.path() + "/s") {
    if (t == Transport::local) throw std::invalid_argument("a local pair has no rendezvous");
    if (t == Transport::socketpair) {
      std::tie(fd_[0], fd_[1]) = socketPair();
    } else if (t == Transport::unixSocket) {
      listener_ = SocketListener::listenUnix(path_);
    } else {
      listener_ = SocketListener::listenTcp("127.0.0.1");
    }
  }
  ~Rendezvous() {
    for (int fd : fd_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // In the source process.
  Ptr<SocketEndpoint> connect() {
    if (transport_ == Transport::socketpair) {
      ::close(fd_[0]);
      fd_[0] = -1;
      return SocketEndpoint::adopt(std::exchange(fd_[1], -1), "mirror");
    }
    if (transport_ == Transport::unixSocket) return SocketEndpoint::connectUnix(path_, "mirror");
    return SocketEndpoint::connectTcp("127.0.0.1", listener_->port(), "mirror");
  }

  // In the mirror's process.
  Ptr<SocketEndpoint> accept() {
    if (transport_ == Transport::socketpair) {
      ::close(fd_[1]);
      fd_[1] = -1;
      return SocketEndpoint::adopt(std::exchange(fd_[0], -1), "source");
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (Ptr<SocketEndpoint> e = listener_->accepted("source")) return e;
      ::usleep(1000);
    }
    throw std::runtime_error("no source connected");
  }

 private:
  Transport transport_;
  std::string path_;
  int fd_[2] = {-1, -1};
  Ptr<SocketListener> listener_;
};

// What the source process reports through a pipe when it is done.
struct SourceReport {
  std::uint64_t messagesSent = 0;
  std::uint64_t bytesWritten = 0;
  std::uint64_t resumes = 0;
  std::uint64_t changes = 0;
  // Work done after everything was written, in an idle second: messages and resumes.
  std::uint64_t idleMessages = 0;
  std::uint64_t idleResumes = 0;
};

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe(fd) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void write(const SourceReport& r) { (void)!::write(fd[1], &r, sizeof r); }
  bool read(SourceReport& r) {
    ::close(std::exchange(fd[1], -1));
    return ::read(fd[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  }
};

struct SourceOptions {
  std::uint64_t changes = kChanges;
  int socketBuffer = 0;  // 0: the kernel's default
  std::size_t outputCapacity = 0;
  int idleMs = 0;
  // Changes made between two rounds of the connection. One round after each change
  // leaves nothing owed but the later chunks of a long text; a larger batch runs the
  // output out of room.
  std::uint64_t batch = 1;
};

// The source process: mounts the tree, makes the scripted changes while driving the
// connection, writes out what is buffered, reports and closes.
bool runSource(Rendezvous& r, Pipe& pipe, const SourceOptions& o) {
  Ptr<SocketEndpoint> e = r.connect();
  if (o.socketBuffer) e->socketBuffersIs(o.socketBuffer, o.socketBuffer);
  if (o.outputCapacity) e->out()->bufferCapacityIs(o.outputCapacity);
  Tree t = Tree::make();
  auto adapters = mount(t, e->out());
  Script script(kSeed);
  Loop loop;
  loop.endpoints = {e};
  const std::size_t drainTo = o.batch == 1 ? (1u << 15) : (1u << 16);
  while (script.counts().total < o.changes && !e->closed()) {
    script.steps(t, std::min<std::uint64_t>(o.batch, o.changes - script.counts().total));
    if (o.batch > 1 || e->wantsWrite() || e->bufferedOutBytes() >= drainTo) loop.pass();
    if (!loop.runUntil([&] { return e->bufferedOutBytes() < drainTo; })) return false;
  }
  // Everything written and nothing owed.
  if (!loop.runUntil([&] {
        return (e->bufferedOutBytes() == 0 && !e->out()->resumeWanted() &&
                e->demuxer()->flowsOwed() == 0) ||
               e->closed();
      }))
    return false;
  SourceReport rep;
  rep.messagesSent = e->out()->messagesSent();
  rep.bytesWritten = e->bytesWritten();
  rep.resumes = e->resumes();
  rep.changes = script.counts().total;
  if (o.idleMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.idleMs);
    loop.runUntil([&] { return std::chrono::steady_clock::now() > until; });
    rep.idleMessages = e->out()->messagesSent() - rep.messagesSent;
    rep.idleResumes = e->resumes() - rep.resumes;
  }
  pipe.write(rep);
  for (const Ptr<Vek::Entity>& root : t.roots()) root->vekNboAttrLogSaDel(e->out());
  e->close();
  return true;
}

// The source's tree after the script, made here without a connection.
std::string expectedText(std::uint64_t changes) {
  Tree t = Tree::make();
  Script script(kSeed);
  script.steps(t, changes);
  return treeText(t);
}

// What the source's own reactors hear of the script, by "Type.attribute".
std::map<std::string, std::uint64_t> expectedCalls(std::uint64_t changes) {
  Tree t = Tree::make();
  ReactorCount reactors;
  reactors.attachAll(t.roots());
  Script script(kSeed);
  script.steps(t, changes);
  return reactors.byAttribute();
}

// The attributes of which the mirror's reactors heard fewer changes than the source's.
std::string fewerCalls(const std::map<std::string, std::uint64_t>& got,
                       const std::map<std::string, std::uint64_t>& want) {
  std::string out;
  for (const auto& [a, n] : want) {
    const auto it = got.find(a);
    const std::uint64_t g = it == got.end() ? 0 : it->second;
    if (g < n) out += a + ": " + std::to_string(g) + " of " + std::to_string(n) + "\n";
  }
  return out;
}

// The mirror side of one run: accepts, mirrors until the source closes.
struct Mirror {
  Host host;
  ReactorCount reactors;
  Ptr<SocketEndpoint> endpoint;
  Loop loop;

  void run(Rendezvous& r, int pauseMs = 0, int socketBuffer = 0) {
    endpoint = r.accept();
    if (socketBuffer) endpoint->socketBuffersIs(socketBuffer, socketBuffer);
    host.reactors = &reactors;
    host.serve(*endpoint);
    if (pauseMs) ::usleep(static_cast<useconds_t>(pauseMs) * 1000);  // reads nothing meanwhile
    loop.endpoints = {endpoint};
    loop.timeoutMs = 60000;
    loop.runUntil([&] { return endpoint->closed(); });
    host.release(*endpoint);
  }
};

std::vector<std::string> rootNames(const std::vector<Ptr<Vek::Entity>>& roots) {
  std::vector<std::string> names;
  for (const auto& e : roots)
    names.push_back(e->fwkType()->name().string() + " " + e->name().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> kRootNames = {"AgentConfig agent",
                                             "Config config",
                                             "FatalError fatal",
                                             "FatalErrorGlobalConfig fatalGlobal",
                                             "Log log",
                                             "ProgressDir progress",
                                             "StageGlobalConfig global",
                                             "Status status"};

class ReplicationTest : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Sockets, ReplicationTest, StageTest::socketTransports(),
                         StageTest::transportParamName);

// Item 1: every root arrives, every message is taken whole; once the mirror applies
// what it receives, it equals the source attribute for attribute and its reactors
// heard every change.
TEST_P(ReplicationTest, TheMirrorFollowsAScriptedSeriesOfChangesOfEveryKind) {
  TempDir dir;
  Rendezvous r(GetParam(), dir);
  Pipe pipe;
  int pid = 0;
  inChild([&] { return runSource(r, pipe, SourceOptions{}); }, pid);
  Mirror m;
  m.run(r);
  ASSERT_EQ(waitChild(pid, 60000), 0);
  SourceReport rep;
  ASSERT_TRUE(pipe.read(rep));

  EXPECT_EQ(m.endpoint->closeReason(), "connection closed by peer");
  EXPECT_EQ(rootNames(m.host.roots), kRootNames);
  EXPECT_EQ(m.endpoint->bytesRead(), rep.bytesWritten);
  EXPECT_EQ(m.endpoint->in()->messagesReceived(), rep.messagesSent);
  EXPECT_EQ(m.endpoint->in()->messagesMalformed(), 0u);
  EXPECT_EQ(rep.changes, kChanges);

  // Until the mirror applies child announcements, the children's records find no adapter.
  if (!inboundApply) GTEST_SKIP() << noInbound;
  // Long texts and a backlog under flow control leave values owed.
  if (!deferredOutput) GTEST_SKIP() << noDeferred;
  EXPECT_EQ(m.loop.failures, std::vector<std::string>{});
  const std::string mirrored = treeText(m.host.roots);
  const std::string expected = expectedText(kChanges);
  EXPECT_TRUE(mirrored == expected) << textDiff(mirrored, expected);
  // Each change reached the mirror's reactors, attribute for attribute (the mirror also
  // hears the tree's first state).
  EXPECT_EQ(fewerCalls(m.reactors.byAttribute(), expectedCalls(kChanges)), "");
  EXPECT_EQ(m.endpoint->demuxer()->unhandledRecords(), 0u);
}

// Item 2: the receiver stops reading for a while and the buffers are small: the source
// runs out of room and resumes when room comes back; after the last change it does no
// work while nothing is owed.
TEST_P(ReplicationTest, UnderFlowControlTheSourceDefersResumesAndThenRests) {
  TempDir dir;
  Rendezvous r(GetParam(), dir);
  Pipe pipe;
  SourceOptions o;
  o.changes = 20000;
  o.socketBuffer = 4096;
  o.outputCapacity = 2 * Vek::NboAttrLog::Out::standardMaxMessageSize;
  o.idleMs = 300;
  o.batch = 256;
  int pid = 0;
  inChild([&] { return runSource(r, pipe, o); }, pid);
  Mirror m;
  m.run(r, 300, 4096);
  ASSERT_EQ(waitChild(pid, 60000), 0);
  SourceReport rep;
  ASSERT_TRUE(pipe.read(rep));

  EXPECT_GT(rep.resumes, 0u) << "the source never ran out of room";
  EXPECT_EQ(rep.idleMessages, 0u) << "messages sent while nothing was owed";
  EXPECT_EQ(rep.idleResumes, 0u) << "resumed while nothing was owed";
  EXPECT_EQ(m.endpoint->in()->messagesReceived(), rep.messagesSent);

  if (!deferredOutput) GTEST_SKIP() << noDeferred;
  if (!inboundApply) GTEST_SKIP() << noInbound;
  EXPECT_EQ(m.loop.failures, std::vector<std::string>{});
  const std::string mirrored = treeText(m.host.roots);
  const std::string expected = expectedText(o.changes);
  EXPECT_TRUE(mirrored == expected) << textDiff(mirrored, expected);
}

// Item 3: the mirror keeps its copy across a dropped connection; the source changes and
// deletes entries meanwhile; a new connection resynchronises the mirror, stale entries
// deleted, nothing sent twice.
TEST(ReconnectTest, ANewConnectionResynchronisesTheKeptMirror) {
  if (!inboundApply) GTEST_SKIP() << noInbound;
  if (!deferredOutput) GTEST_SKIP() << noDeferred;
  Tree t = Tree::make();
  Script script(kSeed);
  Host host;  // keeps its copy across the connections
  std::vector<Ptr<Vek::Entity>> kept;
  std::uint64_t firstMessages = 0;
  {
    auto [a, b] = socketPair();
    Ptr<SocketEndpoint> source = SocketEndpoint::adopt(a, "mirror");
    Ptr<SocketEndpoint> mirror = SocketEndpoint::adopt(b, "source");
    host.serve(*mirror);
    mount(t, source->out());
    script.steps(t, 5000);
    Loop loop({source, mirror});
    ASSERT_TRUE(loop.runUntil([&] {
      return source->bufferedOutBytes() == 0 &&
             mirror->in()->messagesReceived() == source->out()->messagesSent();
    }));
    ASSERT_TRUE(treeText(host.roots) == treeText(t)) << textDiff(treeText(host.roots), treeText(t));
    kept = host.roots;
    firstMessages = source->out()->messagesSent();
    for (const Ptr<Vek::Entity>& root : t.roots()) root->vekNboAttrLogSaDel(source->out());
    host.release(*mirror);
  }
  // Meanwhile: changes and deletions of entries.
  script.steps(t, 5000);
  t.config->enabledDelAll();
  t.agent->eventDelAll();
  ASSERT_NE(treeText(kept), treeText(t));

  auto [a, b] = socketPair();
  Ptr<SocketEndpoint> source = SocketEndpoint::adopt(a, "mirror");
  Ptr<SocketEndpoint> mirror = SocketEndpoint::adopt(b, "source");
  // The new connection's announcements reach the kept entities (the same objects), and
  // the resynchronisation brings them in step.
  host.serve(*mirror);
  mount(t, source->out());
  Loop loop({source, mirror});
  const bool inStep = loop.runUntil([&] { return treeText(kept) == treeText(t); });
  EXPECT_EQ(host.roots, kept) << "a root was made anew, not mounted again";
  EXPECT_EQ(mirror->demuxer()->rootsMounted(), kRootNames.size());
  ASSERT_TRUE(inStep) << "the kept mirror was not resynchronised\n"
                      << textDiff(treeText(kept), treeText(t));
  EXPECT_EQ(loop.failures, std::vector<std::string>{});
  EXPECT_LE(source->out()->messagesSent(), firstMessages)
      << "the resynchronisation sent more than the first run";
  host.release(*mirror);
}

// ---- A peer that dies inside a message ----

// One frame of recorded traffic: where it is, and what it carries.
struct Frame {
  std::size_t offset = 0;
  std::size_t size = 0;  // with its length prefix
  Vek::EntityId target = 0;
  Vek::AttributeId attribute = 0;
  bool marker = false;
  std::uint8_t markerType = 0;
};

std::vector<Frame> framesOf(const std::string& bytes) {
  std::vector<Frame> frames;
  Ptr<Vek::NboAttrLog::In> in = Vek::make<Vek::NboAttrLog::In>();
  in->bytesAppend(bytes.data(), bytes.size());
  std::size_t offset = 0;
  while (in->nextMessage()) {
    Frame f;
    f.offset = offset;
    f.size = in->frameSize();
    const Vek::NboAttrLog::MsgHeader h = in->nextHeader();
    f.target = h.entityId;
    f.attribute = h.attributeId;
    if (in->nextItemTag() == Vek::NboAttrLog::ItemTag::token) {
      f.marker = in->nextToken() == Vek::Connection::Out::TransactToken::marker;
      if (f.marker) f.markerType = in->nextTransactionMarker().type;
    }
    frames.push_back(f);
    offset += f.size;
  }
  return frames;
}

struct CutCase {
  const char* what;
  // The frame to cut inside, or npos when the traffic has none such.
  std::size_t (*find)(const std::vector<Frame>&);
};

constexpr std::size_t npos = static_cast<std::size_t>(-1);

std::size_t insideARecord(const std::vector<Frame>& f) {
  for (std::size_t i = f.size() / 2; i < f.size(); ++i) {
    if (!f[i].marker && f[i].attribute > 0 && f[i].size > 40) return i;
  }
  return npos;
}

// The second of two consecutive frames of one text: the text is then incomplete.
std::size_t insideAChunkedText(const std::vector<Frame>& f) {
  for (std::size_t i = 1; i < f.size(); ++i) {
    if (f[i - 1].size > 30000 && f[i].target == f[i - 1].target &&
        f[i].attribute == f[i - 1].attribute)
      return i;
  }
  return npos;
}

// A frame after a begin marker, before its end marker (after the roots' announcements).
std::size_t betweenMarkers(const std::vector<Frame>& f) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i].target == Vek::NboAttrLog::Demuxer::orphanTargetId) from = i + 1;
  }
  for (std::size_t i = from; i + 2 < f.size(); ++i) {
    if (f[i].marker && f[i].markerType == 0 && !f[i + 1].marker) return i + 1;
  }
  return npos;
}

class PeerDiesTest : public ::testing::TestWithParam<CutCase> {};

INSTANTIATE_TEST_SUITE_P(Cuts, PeerDiesTest,
                         ::testing::Values(CutCase{"InsideARecord", insideARecord},
                                           CutCase{"InsideAChunkedText", insideAChunkedText},
                                           CutCase{"BetweenBeginAndEndMarkers", betweenMarkers}),
                         [](const ::testing::TestParamInfo<CutCase>& p) {
                           return std::string(p.param.what);
                         });

// Item 4: the source sends its recorded traffic up to a point inside one message and
// dies. The survivor reports the cut message, keeps what came before it whole, and a new
// connection brings it in step.
TEST_P(PeerDiesTest, TheSurvivorReportsTheCutAndANewConnectionBringsItInStep) {
  const std::string traffic = recordedTraffic(kSeed, 3000);
  const std::vector<Frame> frames = framesOf(traffic);
  ASSERT_FALSE(frames.empty());
  const std::size_t cut = GetParam().find(frames);
  if (cut == npos) {
    // Resynchronisation markers and the chunks after a text's first come from the
    // deferred output.
    ASSERT_NE(std::string(GetParam().what), "InsideARecord") << "the traffic has no such message";
    ASSERT_FALSE(deferredOutput) << "the traffic has no such message";
    GTEST_SKIP() << "the traffic has no such message: " << noDeferred;
  }
  const std::size_t end = frames[cut].offset + frames[cut].size / 2;

  auto [a, b] = socketPair();
  int pid = 0;
  inChild(
      [&, a = a, b = b] {
        ::close(b);
        for (std::size_t at = 0; at < end;) {
          const ssize_t w = ::send(a, traffic.data() + at, end - at, MSG_NOSIGNAL);
          if (w <= 0) return false;
          at += static_cast<std::size_t>(w);
        }
        ::_exit(0);  // dies: no orderly end of the message
      },
      pid);
  ::close(a);
  Ptr<SocketEndpoint> mirror = SocketEndpoint::adopt(b, "source");
  Host host;
  host.serve(*mirror);
  Loop loop({mirror});
  ASSERT_TRUE(loop.runUntil([&] { return mirror->closed(); }));
  ASSERT_EQ(waitChild(pid, 10000), 0);

  EXPECT_EQ(host.closed, 1);
  EXPECT_EQ(mirror->closeReason(), "connection closed by peer");
  // A read passes out the first failure of its messages. Until the mirror applies child
  // announcements, the children's records fail too, and one of them may come first.
  ASSERT_FALSE(loop.failures.empty());
  if (inboundApply) {
    ASSERT_EQ(loop.failures.size(), 1u);
    EXPECT_NE(loop.failures[0].find("ended inside a message"), std::string::npos)
        << loop.failures[0];
  }
  EXPECT_EQ(mirror->in()->messagesReceived(), cut) << "the messages before the cut are taken whole";
  EXPECT_EQ(rootNames(host.roots), kRootNames);
  host.release(*mirror);

  if (!inboundApply) GTEST_SKIP() << noInbound;
  if (!deferredOutput) GTEST_SKIP() << noDeferred;
  // A new connection from a source with the full state.
  Tree t = Tree::make();
  Script script(kSeed);
  script.steps(t, 3000);
  auto [c, d] = socketPair();
  Ptr<SocketEndpoint> source = SocketEndpoint::adopt(c, "mirror");
  Ptr<SocketEndpoint> again = SocketEndpoint::adopt(d, "source");
  const std::vector<Ptr<Vek::Entity>> kept = host.roots;
  host.serve(*again);
  mount(t, source->out());
  Loop both({source, again});
  // The survivor's entities (those of the first connection) are brought in step.
  EXPECT_TRUE(both.runUntil([&] { return treeText(host.roots) == treeText(t); }))
      << textDiff(treeText(host.roots), treeText(t));
  EXPECT_EQ(host.roots, kept);
  EXPECT_EQ(both.failures, std::vector<std::string>{});
  host.release(*again);
}

// The recording is the traffic: the frames of a recording read back whole, and a
// recorded series begins with the announcements of the roots.
TEST(RecordedTrafficTest, IsWholeFramesThatBeginWithTheAnnouncements) {
  const std::string traffic = recordedTraffic(kSeed, 500);
  const std::vector<Frame> frames = framesOf(traffic);
  ASSERT_GT(frames.size(), 100u);
  EXPECT_EQ(frames.back().offset + frames.back().size, traffic.size());
  EXPECT_EQ(frames[0].target, Vek::NboAttrLog::Demuxer::orphanTargetId);
  std::size_t announcements = 0;
  for (const Frame& f : frames) {
    if (f.target == Vek::NboAttrLog::Demuxer::orphanTargetId) {
      EXPECT_EQ(f.attribute, Vek::NboAttrLog::Demuxer::orphanRecordId);
      ++announcements;
    }
  }
  EXPECT_EQ(announcements, kRootNames.size());
  EXPECT_EQ(traffic, recordedTraffic(kSeed, 500)) << "the script is not reproducible";
}

}  // namespace

namespace {

// The comparison sees every change: the same script gives the same text, and each change
// of the script (but the log metadata, which notifies an unchanged value) changes it.
TEST(TreeTextTest, SeesEveryChangeOfTheScript) {
  Tree a = Tree::make();
  Tree b = Tree::make();
  Script sa(kSeed);
  Script sb(kSeed);
  sa.steps(a, 2000);
  sb.steps(b, 2000);
  std::string before = treeText(a);
  ASSERT_EQ(before, treeText(b));
  std::map<std::string, std::uint64_t> unseen;
  for (int i = 0; i < 1000; ++i) {
    const ChangeCounts was = sa.counts();
    sa.step(a);
    if (sa.counts().total == was.total) continue;
    std::string after = treeText(a);
    for (const auto& [kind, n] : sa.counts().byKind) {
      const auto it = was.byKind.find(kind);
      if ((it == was.byKind.end() || it->second != n) && after == before && kind != "log metadata")
        ++unseen[kind];
    }
    before = std::move(after);
  }
  EXPECT_EQ(unseen, (std::map<std::string, std::uint64_t>{}));
  EXPECT_GE(sa.counts().byKind.size(), 12u) << "the script left out kinds of change";
}

}  // namespace
