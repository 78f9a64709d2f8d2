// Replication of changes between two ends of a connection against a Protocol Buffers
// baseline, over the in-process pair (baseline: an in-memory buffer) and over a
// Unix-domain socketpair.
//
// Three kinds of change, the same on both sides: a double scalar, an entry of a keyed
// value collection (1024 keys, each built as text per change and hashed into a map), a
// log entry appended at the next index with one fixed message text (both sides empty
// their logs every 4096 changes, outside the timing).
//
// Benchmarks:
//  - Stage/Outbound/<kind>/<transport>: the mutator on one end, its record on the wire,
//    and on the other end the header read and the adapter found (the rest skipped).
//  - Protobuf/Outbound/<kind>/<transport>: the same work in the baseline: the change
//    stored in a plain struct, a delta message built and serialized, sent, and on the
//    other end the entity and attribute fields read for routing (the rest skipped).
//  - Stage/Full and Protobuf/Full: to the reactor on the other end: the receiver applies
//    every change (the baseline parses the whole delta into a plain struct) and one
//    callback per change runs.
//  - Stage/Resync/<n>: a full resynchronisation of a collection of n entries on a new
//    connection (time; bytes, peak input and peak heap per entry).
//
// Counters: changes/s (items per second), wire bytes per change (the socket variants;
// the in-process pair carries the same frames), reactor calls per change.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <Stage/Stage.h>
#include <Vek/Channel/Demuxer.h>
#include <Vek/NboAttrLog.h>

#include "HeapBytes.h"
#include "Inbound.h"
#include "ReplicationDelta.pb.h"

namespace {

using Vek::Ptr;
using Vek::NboAttrLog::Endpoint;
using Vek::NboAttrLog::LocalEndpoint;
using Vek::NboAttrLog::SocketEndpoint;

enum Kind : int { scalar = 0, entry = 1, logEntry = 2 };
enum Transport : int { local = 0, socket = 1 };

constexpr int kKeys = 1024;
// Changes between two pumps of the connection.
constexpr int kBatch = 64;
const char* const kMessage = "stage boot of agent complete";

// The key of change i: built per change on both sides.
std::string keyOf(std::int64_t i) { return "stage" + std::to_string(i % kKeys); }
bool flagOf(std::int64_t i) { return (i / kKeys) % 2 == 0; }
unsigned indexOf(std::int64_t i) { return static_cast<unsigned>(i); }

// Change number i of kind k, made through the mutators.
void changeOf(Kind k, Stage::Config& config, Stage::InstanceLog& log, std::int64_t i) {
  switch (k) {
    case scalar:
      config.globalStageCompletionTimeoutIs(double(i) + 0.5);
      break;
    case entry:
      config.enabledIs(Vek::String8(keyOf(i)), flagOf(i));
      break;
    case logEntry:
      log.logIs(indexOf(i), Stage::LogEntry(double(i), Vek::String8(kMessage)));
      break;
  }
}
constexpr std::int64_t kLogReset = 4096;

void reportChanges(benchmark::State& state, std::int64_t changes, std::uint64_t wireBytes,
                   std::uint64_t reactorCalls) {
  state.SetItemsProcessed(changes);
  if (wireBytes) {
    state.counters["wireBytes/change"] = double(wireBytes) / double(changes ? changes : 1);
  }
  state.counters["reactorCalls/change"] = double(reactorCalls) / double(changes ? changes : 1);
}

// ---- Our side ----

constexpr Vek::PtrInterface::NotifieeConst::Vek_BitSet kLive = 0x4000000u | 0x100000u;

// Counts the changes that reach a mirrored Config and InstanceLog.
struct ConfigReactor : Stage::Config::Notifiee {
  std::uint64_t* calls;
  explicit ConfigReactor(std::uint64_t* c) : calls(c) {}
  void onGlobalStageCompletionTimeout() override { ++*calls; }
  void onEnabled(Vek::String8) override { ++*calls; }
};
struct LogReactor : Stage::InstanceLog::Notifiee {
  std::uint64_t* calls;
  explicit LogReactor(std::uint64_t* c) : calls(c) {}
  void onLog(unsigned) override { ++*calls; }
};

// The receiving end of the outbound benchmarks: reads each message's header and finds
// its adapter, the rest skipped (the counterpart of the baseline's routing).
class RoutingHandler : public Endpoint::Handler {
 public:
  explicit RoutingHandler(Endpoint& e) : e_(e) {}
  void dispatchAvailable() override {
    const Ptr<Vek::NboAttrLog::In>& in = e_.in();
    while (in->nextMessage()) {
      const Vek::NboAttrLog::MsgHeader h = in->nextHeader();
      benchmark::DoNotOptimize(e_.demuxer()->adapter(h.entityId).ptr());
    }
  }
  void flowsResume() override {}

 private:
  Endpoint& e_;
};

class StageLink {
 public:
  explicit StageLink(Transport t) {
    if (t == local) {
      auto [x, y] = LocalEndpoint::pair("mirror", "source");
      a_ = x;
      b_ = y;
    } else {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
      auto x = SocketEndpoint::adopt(sv[0], "mirror");
      auto y = SocketEndpoint::adopt(sv[1], "source");
      x->socketBuffersIs(1 << 20, 1 << 20);
      y->socketBuffersIs(1 << 20, 1 << 20);
      sa_ = x.ptr();
      a_ = x;
      b_ = y;
    }
    config_ = Stage::configFactory("bench");
    log_ = Stage::instanceLogFactory("bench");
    mount(*config_);
    mount(*log_);
    pump();
    if (b_->demuxer()->rootsMounted() != 2) throw std::runtime_error("the mirror was not mounted");
    // The mirror's reactors, as a host would add them.
    const Ptr<Vek::NboAttrLog::Demuxer>& d = b_->demuxer();
    Ptr<Stage::Config> c = Vek::ptr_cast<Stage::Config>(d->entity(configId_));
    Ptr<Stage::InstanceLog> l = Vek::ptr_cast<Stage::InstanceLog>(d->entity(logId_));
    if (!c || !l) throw std::runtime_error("the mirror has other types");
    configReactor_ = Vek::make<ConfigReactor>(&calls_);
    configReactor_->isRegisteredNotifieeIs(true);
    configReactor_->notifierIs(c);
    logReactor_ = Vek::make<LogReactor>(&calls_);
    logReactor_->isRegisteredNotifieeIs(true);
    logReactor_->notifierIs(l);
  }
  ~StageLink() {
    b_->handlerIs(nullptr);
    configReactor_ = nullptr;
    logReactor_ = nullptr;
    config_ = nullptr;
    log_ = nullptr;
  }

  void change(Kind k, std::int64_t i) { changeOf(k, *config_, *log_, i); }

  // Moves everything written to the other end and dispatches it there, until the
  // sending end owes nothing.
  void pump() {
    for (int spins = 0;
         b_->in()->messagesReceived() + b_->in()->messagesMalformed() < a_->out()->messagesSent() ||
         a_->wantsWrite();
         ++spins) {
      a_->writeBuffered();
      b_->readAvailable();
      if (spins > 1000000) throw std::runtime_error("the connection stalled");
    }
  }

  // Empties the log on both ends.
  void reset() {
    log_->logDelAll();
    pump();
  }

  std::uint64_t wireBytes() const { return sa_ ? sa_->bytesWritten() : 0; }
  std::uint64_t reactorCalls() const { return calls_; }
  // From now on the receiving end routes each message and applies none.
  void routeOnly() {
    router_ = std::make_unique<RoutingHandler>(*b_);
    b_->handlerIs(router_.get());
  }

 private:
  template <class E>
  void mount(E& e) {
    Ptr<Vek::Entity::VekNboAttrLogSa> sa = e.vekNboAttrLogSaIs(kLive, 1, a_->out(), nullptr);
    sa->doSerializeOrphan();
    (std::is_same_v<E, Stage::Config> ? configId_ : logId_) = sa->entityId();
  }

  Ptr<Endpoint> a_;
  Ptr<Endpoint> b_;
  SocketEndpoint* sa_ = nullptr;
  Ptr<Stage::Config> config_;
  Ptr<Stage::InstanceLog> log_;
  Vek::EntityId configId_ = 0;
  Vek::EntityId logId_ = 0;
  Ptr<ConfigReactor> configReactor_;
  Ptr<LogReactor> logReactor_;
  std::unique_ptr<RoutingHandler> router_;
  std::uint64_t calls_ = 0;
};

void stageReplication(benchmark::State& state, bool full) {
  if (full && !StageE2e::inboundApply) {
    state.SkipWithError(StageE2e::noInbound);
    return;
  }
  const auto kind = static_cast<Kind>(state.range(0));
  const auto transport = static_cast<Transport>(state.range(1));
  StageLink link(transport);
  if (!full) link.routeOnly();
  const std::uint64_t bytes0 = link.wireBytes();
  const std::uint64_t calls0 = link.reactorCalls();
  std::int64_t i = 0;
  std::uint64_t resetBytes = 0;
  std::uint64_t resetCalls = 0;
  for (auto _ : state) {
    for (int n = 0; n < kBatch; ++n, ++i) link.change(kind, i);
    link.pump();
    if (kind == logEntry && i % kLogReset == 0) {
      state.PauseTiming();
      const std::uint64_t b = link.wireBytes();
      const std::uint64_t c = link.reactorCalls();
      link.reset();
      resetBytes += link.wireBytes() - b;
      resetCalls += link.reactorCalls() - c;
      state.ResumeTiming();
    }
  }
  reportChanges(state, i, link.wireBytes() - bytes0 - resetBytes,
                link.reactorCalls() - calls0 - resetCalls);
}

void BM_StageOutbound(benchmark::State& state) { stageReplication(state, false); }
void BM_StageFull(benchmark::State& state) { stageReplication(state, true); }

// A collection of n entries resynchronised whole on a new connection, until the mirror
// holds them all.
void BM_StageResync(benchmark::State& state) {
  if (!StageE2e::deferredOutput || !StageE2e::inboundApply) {
    state.SkipWithError(StageE2e::deferredOutput ? StageE2e::noInbound : StageE2e::noDeferred);
    return;
  }
  const auto n = state.range(0);
  Ptr<Stage::Config> config = Stage::configFactory("bench");
  for (std::int64_t i = 0; i < n; ++i)
    config->enabledIs(Vek::String8("stage" + std::to_string(i)), true);
  std::uint64_t bytes = 0;
  std::size_t peakInput = 0;
  std::size_t peakHeap = 0;
  double sendNs = 0;
  double receiveNs = 0;
  for (auto _ : state) {
    const std::size_t heap0 = bench::heapInUse();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    auto a = SocketEndpoint::adopt(sv[0], "mirror");
    auto b = SocketEndpoint::adopt(sv[1], "source");
    Ptr<Vek::Entity::VekNboAttrLogSa> sa = config->vekNboAttrLogSaIs(kLive, 1, a->out(), nullptr);
    sa->doSerializeOrphan();
    Ptr<Stage::Config> mirror;
    for (int spins = 0; !mirror || mirror->enabled().members() < static_cast<std::uint32_t>(n);
         ++spins) {
      const auto t0 = std::chrono::steady_clock::now();
      a->writeBuffered();
      const auto t1 = std::chrono::steady_clock::now();
      b->readAvailable();
      const auto t2 = std::chrono::steady_clock::now();
      sendNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
      receiveNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
      peakInput = std::max(peakInput, b->in()->bufferedBytes());
      peakHeap = std::max(peakHeap, bench::heapInUse() - std::min(heap0, bench::heapInUse()));
      if (!mirror) mirror = Vek::ptr_cast<Stage::Config>(b->demuxer()->entity(sa->entityId()));
      if (spins > 10000000) throw std::runtime_error("the resynchronisation stalled");
    }
    bytes = a->bytesWritten();
    // The connection's and the mirror's teardown is no part of the resynchronisation.
    state.PauseTiming();
    config->vekNboAttrLogSaDel(a->out());
    mirror = nullptr;
    sa = nullptr;
    b = nullptr;
    a = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["wireBytes/entry"] = double(bytes) / double(n);
  state.counters["peakInputBytes/entry"] = double(peakInput) / double(n);
  // The connection's and the mirror's heap at its peak, the mirror's copy included.
  state.counters["peakHeapBytes/entry"] = double(peakHeap) / double(n);
  // The time per entry of the sending end's writes and the receiving end's reads.
  const double entries = double(state.iterations()) * double(n);
  state.counters["sendNs/entry"] = sendNs / entries;
  state.counters["receiveNs/entry"] = receiveNs / entries;
}

// ---- The baseline ----

// The plain struct that the baseline keeps on each end.
struct Plain {
  double timeout = 0.0;
  std::unordered_map<std::string, bool> enabled;
  std::unordered_map<unsigned, std::pair<double, std::string>> log;
  std::function<void()> reactor;  // one call per change

  void notify() {
    if (reactor) reactor();
  }
};

constexpr std::uint64_t kEntityId = 4;
constexpr int kTimeoutId = 264;
constexpr int kEnabledId = 262;
constexpr int kLogId = 259;

// The sending end: the change stored, the delta built and framed (a varint length, as
// protobuf's delimited form). One sender makes one kind of change, so the delta keeps
// its fields (and the log entry's message) from one change to the next.
class BaselineSender {
 public:
  void change(Kind k, std::int64_t i) {
    delta_.set_entity(kEntityId);
    switch (k) {
      case scalar: {
        const double v = double(i) + 0.5;
        if (source_.timeout == v) return;
        source_.timeout = v;
        source_.notify();
        delta_.set_attribute(kTimeoutId);
        delta_.set_real(v);
        break;
      }
      case entry: {
        std::string key = keyOf(i);
        const bool v = flagOf(i);
        auto [it, fresh] = source_.enabled.try_emplace(key, v);
        if (!fresh) {
          if (it->second == v) return;
          it->second = v;
        }
        source_.notify();
        delta_.set_attribute(kEnabledId);
        delta_.set_key(std::move(key));
        delta_.set_flag(v);
        break;
      }
      case logEntry: {
        const unsigned index = indexOf(i);
        source_.log[index] = {double(i), kMessage};
        source_.notify();
        delta_.set_attribute(kLogId);
        delta_.set_index(index);
        stagebench::LogEntry* e = delta_.mutable_entry();
        e->set_timestamp(double(i));
        e->set_msg(kMessage);
        break;
      }
    }
    const std::size_t size = delta_.ByteSizeLong();
    std::uint8_t prefix[5];
    std::size_t n = 0;
    for (std::size_t v = size;; v >>= 7) {
      prefix[n++] = static_cast<std::uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
      if (v <= 0x7f) break;
    }
    out_.append(reinterpret_cast<const char*>(prefix), n);
    const std::size_t at = out_.size();
    out_.resize(at + size);
    delta_.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out_.data() + at));
    ++sent_;
  }

  std::string& out() { return out_; }
  std::uint64_t sent() const { return sent_; }
  void reset() { source_.log.clear(); }

 private:
  Plain source_;
  stagebench::Delta delta_;
  std::string out_;
  std::uint64_t sent_ = 0;
};

// The receiving end: takes the framed deltas, parses each frame with ParseFromArray and
// applies it (full), or reads its routing fields and skips the rest.
class BaselineReceiver {
 public:
  void mirrorReactorIs() {
    mirror_.reactor = [this] { ++calls_; };
  }
  void bytesAppend(const char* p, std::size_t n) { in_.append(p, n); }

  // Reads every whole frame received.
  void receive(bool full) {
    std::size_t pos = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(in_.data());
    const std::size_t end = in_.size();
    for (;;) {
      std::size_t size = 0;
      std::size_t at = pos;
      bool whole = false;
      for (unsigned shift = 0; at < end && shift < 35; shift += 7) {
        const std::uint8_t b = data[at++];
        size |= static_cast<std::size_t>(b & 0x7f) << shift;
        if (b < 0x80) {
          whole = true;
          break;
        }
      }
      if (!whole || end - at < size) break;
      if (full) {
        if (!inDelta_.ParseFromArray(data + at, static_cast<int>(size)))
          throw std::runtime_error("bad delta");
        apply(inDelta_);
      } else {
        route(data + at, size);
      }
      pos = at + size;
      ++received_;
    }
    in_.erase(0, pos);
  }

  std::uint64_t received() const { return received_; }
  std::uint64_t reactorCalls() const { return calls_; }
  void reset() { mirror_.log.clear(); }

 private:
  // The routing fields (entity, attribute) of a delta, the rest skipped: the
  // counterpart of the receiver's header decode and adapter lookup.
  void route(const std::uint8_t* p, std::size_t size) {
    google::protobuf::io::CodedInputStream coded(p, static_cast<int>(size));
    std::uint64_t entity = 0;
    std::uint32_t attribute = 0;
    while (std::uint32_t tag = coded.ReadTag()) {
      if (tag == (1u << 3)) {
        coded.ReadVarint64(&entity);
      } else if (tag == (2u << 3)) {
        coded.ReadVarint32(&attribute);
        break;
      } else if (!google::protobuf::internal::WireFormatLite::SkipField(&coded, tag)) {
        throw std::runtime_error("bad delta");
      }
    }
    benchmark::DoNotOptimize(entity);
    benchmark::DoNotOptimize(attribute);
  }

  void apply(const stagebench::Delta& d) {
    if (d.entity() != kEntityId) throw std::runtime_error("unknown entity");
    switch (d.attribute()) {
      case kTimeoutId:
        if (mirror_.timeout == d.real()) return;
        mirror_.timeout = d.real();
        break;
      case kEnabledId: {
        auto [it, fresh] = mirror_.enabled.try_emplace(d.key(), d.flag());
        if (!fresh) {
          if (it->second == d.flag()) return;
          it->second = d.flag();
        }
        break;
      }
      case kLogId:
        mirror_.log[d.index()] = {d.entry().timestamp(), d.entry().msg()};
        break;
      default:
        throw std::runtime_error("unknown attribute");
    }
    mirror_.notify();
  }

  Plain mirror_;
  stagebench::Delta inDelta_;
  std::string in_;
  std::uint64_t received_ = 0;
  std::uint64_t calls_ = 0;
};

// Both ends of the baseline in one thread: an in-memory buffer or a socketpair.
class BaselineLink {
 public:
  explicit BaselineLink(Transport t) : transport_(t) {
    if (t == socket) {
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fd_) != 0) throw std::runtime_error("socketpair");
      const int size = 1 << 20;
      for (int fd : fd_) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
    }
  }
  ~BaselineLink() {
    for (int fd : fd_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void change(Kind k, std::int64_t i) { sender_.change(k, i); }

  // Moves the framed deltas to the other end, which reads them.
  void pump(bool full) {
    std::string& out = sender_.out();
    if (transport_ == local) {
      receiver_.bytesAppend(out.data(), out.size());
      receiver_.receive(full);
    } else {
      std::size_t off = 0;
      while (off < out.size() || receiver_.received() < sender_.sent()) {
        if (off < out.size()) {
          const ssize_t w = ::send(fd_[0], out.data() + off, out.size() - off, MSG_DONTWAIT);
          if (w > 0) {
            off += static_cast<std::size_t>(w);
            wire_ += static_cast<std::uint64_t>(w);
          } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw std::runtime_error("send");
          }
        }
        char buf[65536];
        for (;;) {
          const ssize_t r = ::recv(fd_[1], buf, sizeof buf, MSG_DONTWAIT);
          if (r <= 0) break;
          receiver_.bytesAppend(buf, static_cast<std::size_t>(r));
          // As ours does: a short read took all the socket held.
          if (static_cast<std::size_t>(r) < sizeof buf) break;
        }
        receiver_.receive(full);
      }
    }
    out.clear();
  }

  // Empties the log on both ends.
  void reset() {
    sender_.reset();
    receiver_.reset();
  }

  std::uint64_t wireBytes() const { return transport_ == socket ? wire_ : 0; }
  std::uint64_t reactorCalls() const { return receiver_.reactorCalls(); }
  void mirrorReactorIs() { receiver_.mirrorReactorIs(); }

 private:
  Transport transport_;
  int fd_[2] = {-1, -1};
  BaselineSender sender_;
  BaselineReceiver receiver_;
  std::uint64_t wire_ = 0;
};

void protobufReplication(benchmark::State& state, bool full) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto transport = static_cast<Transport>(state.range(1));
  BaselineLink link(transport);
  if (full) link.mirrorReactorIs();
  std::int64_t i = 0;
  for (auto _ : state) {
    for (int n = 0; n < kBatch; ++n, ++i) link.change(kind, i);
    link.pump(full);
    if (kind == logEntry && i % kLogReset == 0) {
      state.PauseTiming();
      link.reset();
      state.ResumeTiming();
    }
  }
  reportChanges(state, i, link.wireBytes(), link.reactorCalls());
}

void BM_ProtobufOutbound(benchmark::State& state) { protobufReplication(state, false); }
void BM_ProtobufFull(benchmark::State& state) { protobufReplication(state, true); }

void kindsAndTransports(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "socket"});
  for (int k : {scalar, entry, logEntry}) {
    for (int t : {local, socket}) b->Args({k, t});
  }
}

}  // namespace

// Side by side, kind by kind: ours, then the baseline doing the same work.
BENCHMARK(BM_StageOutbound)->Apply(kindsAndTransports);
BENCHMARK(BM_ProtobufOutbound)->Apply(kindsAndTransports);
BENCHMARK(BM_StageFull)->Apply(kindsAndTransports);
BENCHMARK(BM_ProtobufFull)->Apply(kindsAndTransports);
BENCHMARK(BM_StageResync)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

namespace {

// ---- Paired runs ----
//
// `replication_bench --paired[=runs]` runs, for each kind, ours and the baseline one
// after the other (runs pairs, ours first in odd pairs and second in even ones) over a
// socketpair: both ends in one process, then the receiving end in a child process.
// Each run makes kPairedChanges changes, mutator to the reactor on the other end. The
// raw line sends and receives the same bytes as ours with plain send and recv. Printed:
// changes/s of the fastest run (the least time) and the median, CPU per change of both
// ends (least and median), bytes per change, and the ratio ours/baseline of the rates
// within each pair (least and median).

constexpr std::int64_t kPairedChanges = 1 << 19;

struct RunFigures {
  double seconds = 0;      // wall time
  double cpu = 0;          // CPU seconds of both ends
  double bytes = 0;        // wire bytes
  double receiverCpu = 0;  // CPU seconds of the receiving child, across processes
};

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void writeAll(int fd, const void* p, std::size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::runtime_error("write");
    c += w;
    n -= static_cast<std::size_t>(w);
  }
}

void readAll(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("read");
    c += r;
    n -= static_cast<std::size_t>(r);
  }
}

void bigBuffers(int fd) {
  const int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// What the receiving child reports: its CPU seconds after setup and its reactor calls.
struct ChildReport {
  double cpu = 0;
  std::uint64_t calls = 0;
};

// Forks the receiving end: `serve(fd, ready)` runs in the child on its end of a new
// socketpair, writes a byte to `ready` once set up, and returns its report at the end of
// the stream. `send(fd)` runs in the parent, timed from the child's ready byte.
template <class Serve, class Send>
RunFigures acrossProcesses(Serve&& serve, Send&& send, std::uint64_t expectedCalls) {
  int sv[2];
  int report[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || ::pipe(report) != 0)
    throw std::runtime_error("socketpair");
  bigBuffers(sv[0]);
  bigBuffers(sv[1]);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(sv[0]);
    ::close(report[0]);
    int rc = 0;
    try {
      const ChildReport r = serve(sv[1], report[1]);
      writeAll(report[1], &r, sizeof r);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "receiving child: %s\n", e.what());
      rc = 1;
    }
    ::_exit(rc);
  }
  ::close(sv[1]);
  ::close(report[1]);
  RunFigures f;
  double t0 = 0;
  double c0 = 0;
  f.bytes = double(send(sv[0], [&] {
    char ready = 0;
    readAll(report[0], &ready, 1);
    t0 = wallSeconds();
    c0 = cpuSeconds();
  }));
  ChildReport r;
  readAll(report[0], &r, sizeof r);
  f.seconds = wallSeconds() - t0;
  f.cpu = cpuSeconds() - c0 + r.cpu;
  f.receiverCpu = r.cpu;
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
  if (expectedCalls && r.calls != expectedCalls) {
    throw std::runtime_error("the receiving end saw " + std::to_string(r.calls) + " changes of " +
                             std::to_string(expectedCalls));
  }
  return f;
}

// Waits until the descriptor is readable or writable.
void await(int fd, short events) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, 1000);
}

RunFigures stageInProcess(Kind k) {
  StageLink link(socket);
  const std::uint64_t b0 = link.wireBytes();
  const std::uint64_t r0 = link.reactorCalls();
  const double t0 = wallSeconds();
  const double c0 = cpuSeconds();
  for (std::int64_t i = 0; i < kPairedChanges;) {
    for (int n = 0; n < kBatch; ++n, ++i) link.change(k, i);
    link.pump();
  }
  RunFigures f{wallSeconds() - t0, cpuSeconds() - c0, double(link.wireBytes() - b0)};
  if (link.reactorCalls() - r0 != std::uint64_t(kPairedChanges))
    throw std::runtime_error("changes were lost");
  return f;
}

RunFigures stageAcrossProcesses(Kind k) {
  auto serve = [](int fd, int ready) {
    Ptr<SocketEndpoint> b = SocketEndpoint::adopt(fd, "source");
    std::uint64_t calls = 0;
    Ptr<ConfigReactor> cr;
    Ptr<LogReactor> lr;
    b->demuxer()->rootHandlerIs([&](const Ptr<Vek::Entity>& e, Vek::EntityId) {
      if (auto c = Vek::ptr_cast<Stage::Config>(e)) {
        cr = Vek::make<ConfigReactor>(&calls);
        cr->isRegisteredNotifieeIs(true);
        cr->notifierIs(c);
      } else if (auto l = Vek::ptr_cast<Stage::InstanceLog>(e)) {
        lr = Vek::make<LogReactor>(&calls);
        lr->isRegisteredNotifieeIs(true);
        lr->notifierIs(l);
      }
    });
    double c0 = 0;
    bool told = false;
    while (!b->closed()) {
      // Waits once a read took all the socket held, as an event loop that reads before it
      // waits does; the baseline's blocking read waits inside its one call.
      b->readAvailable();
      if (b->readDrained() && !b->closed()) await(fd, POLLIN);
      if (!told && cr && lr) {
        told = true;
        c0 = cpuSeconds();
        writeAll(ready, "r", 1);
      }
    }
    b->handlerIs(nullptr);
    return ChildReport{cpuSeconds() - c0, calls};
  };
  auto send = [k](int fd, auto&& started) {
    Ptr<SocketEndpoint> a = SocketEndpoint::adopt(fd, "mirror");
    Ptr<Stage::Config> config = Stage::configFactory("bench");
    Ptr<Stage::InstanceLog> log = Stage::instanceLogFactory("bench");
    config->vekNboAttrLogSaIs(kLive, 1, a->out(), nullptr)->doSerializeOrphan();
    log->vekNboAttrLogSaIs(kLive, 1, a->out(), nullptr)->doSerializeOrphan();
    auto drain = [&](std::size_t keep) {
      a->writeBuffered();
      while (a->wantsWrite() || a->bufferedOutBytes() > keep) {
        await(fd, POLLOUT);
        a->writeBuffered();
      }
    };
    drain(0);
    started();
    const std::uint64_t b0 = a->bytesWritten();
    for (std::int64_t i = 0; i < kPairedChanges;) {
      for (int n = 0; n < kBatch; ++n, ++i) {
        changeOf(k, *config, *log, i);
      }
      drain(1 << 16);
    }
    drain(0);
    const std::uint64_t bytes = a->bytesWritten() - b0;
    ::shutdown(fd, SHUT_WR);
    return bytes;
  };
  return acrossProcesses(serve, send, std::uint64_t(kPairedChanges));
}

RunFigures baselineInProcess(Kind k) {
  BaselineLink link(socket);
  link.mirrorReactorIs();
  const double t0 = wallSeconds();
  const double c0 = cpuSeconds();
  for (std::int64_t i = 0; i < kPairedChanges;) {
    for (int n = 0; n < kBatch; ++n, ++i) link.change(k, i);
    link.pump(true);
  }
  RunFigures f{wallSeconds() - t0, cpuSeconds() - c0, double(link.wireBytes())};
  if (link.reactorCalls() != std::uint64_t(kPairedChanges))
    throw std::runtime_error("changes were lost");
  return f;
}

// Reads fd until the peer ends, handing each read to onBytes.
template <class F>
void recvUntilEnd(int fd, F&& onBytes) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    onBytes(buf, static_cast<std::size_t>(n));
  }
}

RunFigures baselineAcrossProcesses(Kind k) {
  auto serve = [](int fd, int ready) {
    BaselineReceiver r;
    r.mirrorReactorIs();
    writeAll(ready, "r", 1);
    const double c0 = cpuSeconds();
    recvUntilEnd(fd, [&r](const char* bytes, std::size_t n) {
      r.bytesAppend(bytes, n);
      r.receive(true);
    });
    return ChildReport{cpuSeconds() - c0, r.reactorCalls()};
  };
  auto send = [k](int fd, auto&& started) {
    BaselineSender s;
    started();
    std::uint64_t bytes = 0;
    for (std::int64_t i = 0; i < kPairedChanges;) {
      for (int n = 0; n < kBatch; ++n, ++i) s.change(k, i);
      writeAll(fd, s.out().data(), s.out().size());
      bytes += s.out().size();
      s.out().clear();
    }
    ::shutdown(fd, SHUT_WR);
    return bytes;
  };
  return acrossProcesses(serve, send, std::uint64_t(kPairedChanges));
}

// Plain send and receive of `perChange` bytes a change, kBatch changes a send.
RunFigures rawInProcess(double perChange) {
  int fd[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) throw std::runtime_error("socketpair");
  bigBuffers(fd[0]);
  bigBuffers(fd[1]);
  const std::string batch(static_cast<std::size_t>(perChange * kBatch + 0.5), 'x');
  char buf[65536];
  const double t0 = wallSeconds();
  const double c0 = cpuSeconds();
  std::uint64_t bytes = 0;
  for (std::int64_t i = 0; i < kPairedChanges; i += kBatch) {
    std::size_t off = 0;
    std::size_t got = 0;
    while (got < batch.size()) {
      if (off < batch.size()) {
        const ssize_t w = ::send(fd[0], batch.data() + off, batch.size() - off, MSG_DONTWAIT);
        if (w > 0) off += static_cast<std::size_t>(w);
      }
      const ssize_t r = ::recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) got += static_cast<std::size_t>(r);
    }
    bytes += batch.size();
  }
  RunFigures f{wallSeconds() - t0, cpuSeconds() - c0, double(bytes)};
  ::close(fd[0]);
  ::close(fd[1]);
  return f;
}

RunFigures rawAcrossProcesses(double perChange) {
  auto serve = [](int fd, int ready) {
    writeAll(ready, "r", 1);
    const double c0 = cpuSeconds();
    recvUntilEnd(fd, [](const char*, std::size_t) {});
    return ChildReport{cpuSeconds() - c0, 0};
  };
  auto send = [perChange](int fd, auto&& started) {
    const std::string batch(static_cast<std::size_t>(perChange * kBatch + 0.5), 'x');
    started();
    std::uint64_t bytes = 0;
    for (std::int64_t i = 0; i < kPairedChanges; i += kBatch) {
      writeAll(fd, batch.data(), batch.size());
      bytes += batch.size();
    }
    ::shutdown(fd, SHUT_WR);
    return bytes;
  };
  return acrossProcesses(serve, send, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

struct Series {
  std::vector<double> rate, cpu, bytes, receiverCpu;
  void add(const RunFigures& f) {
    const double n = double(kPairedChanges);
    rate.push_back(n / f.seconds);
    cpu.push_back(f.cpu / n * 1e9);
    bytes.push_back(f.bytes / n);
    receiverCpu.push_back(f.receiverCpu / n * 1e9);
  }
};

void printSeries(const char* name, const Series& s) {
  std::printf("  %-9s rate %6.2f / %6.2f M/s   cpu %7.1f / %7.1f ns/change   %5.1f bytes/change\n",
              name, largest(s.rate) / 1e6, median(s.rate) / 1e6, smallest(s.cpu), median(s.cpu),
              median(s.bytes));
  if (median(s.receiverCpu) > 0) {
    std::vector<double> sender(s.cpu.size());
    for (std::size_t i = 0; i < sender.size(); ++i) sender[i] = s.cpu[i] - s.receiverCpu[i];
    std::printf("  %-9s cpu of the sender %5.1f / %5.1f, of the receiver %5.1f / %5.1f ns/change\n",
                "", smallest(sender), median(sender), smallest(s.receiverCpu),
                median(s.receiverCpu));
  }
}

const char* const kKindNames[] = {"scalar", "entry", "log entry"};

// `kinds` and `settings` are bit sets: kinds by `Kind`, settings 1 for one process and 2
// for two.
int pairedRuns(int runs, unsigned kinds, unsigned settings) {
  std::printf("paired runs: %d pairs of %lld changes each; figures are best / median\n", runs,
              static_cast<long long>(kPairedChanges));
  for (bool two : {false, true}) {
    if (!(settings & (two ? 2u : 1u))) continue;
    std::printf("%s\n", two ? "across two processes" : "in one process");
    for (Kind k : {scalar, entry, logEntry}) {
      if (!(kinds & (1u << k))) continue;
      Series ours, base, raw;
      std::vector<double> ratio;
      for (int r = 0; r < runs; ++r) {
        RunFigures o;
        RunFigures b;
        auto runOurs = [&] { o = two ? stageAcrossProcesses(k) : stageInProcess(k); };
        auto runBase = [&] { b = two ? baselineAcrossProcesses(k) : baselineInProcess(k); };
        if (r % 2 == 0) {
          runOurs();
          runBase();
        } else {
          runBase();
          runOurs();
        }
        ours.add(o);
        base.add(b);
        ratio.push_back(b.seconds / o.seconds);
        const double perChange = o.bytes / double(kPairedChanges);
        raw.add(two ? rawAcrossProcesses(perChange) : rawInProcess(perChange));
      }
      std::printf(" %s: ours/baseline rate %.2fx / %.2fx\n", kKindNames[k], smallest(ratio),
                  median(ratio));
      printSeries("ours", ours);
      printSeries("baseline", base);
      printSeries("raw", raw);
    }
  }
  return 0;
}

}  // namespace

// --paired[=N] runs N alternating pairs; --kind=scalar|entry|log and --processes=1|2
// narrow them (each may be given more than once).
int main(int argc, char** argv) {
  int runs = 0;
  unsigned kinds = 0;
  unsigned settings = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--paired" || a.rfind("--paired=", 0) == 0) {
      runs = a.size() > 9 ? std::max(1, std::atoi(a.c_str() + 9)) : 7;
    } else if (a.rfind("--kind=", 0) == 0) {
      const std::string k = a.substr(7);
      const unsigned bit = k == "scalar" ? 1u : k == "entry" ? 2u : k == "log" ? 4u : 0u;
      if (!bit) {
        std::fprintf(stderr, "replication_bench: unknown kind '%s' (scalar, entry or log)\n",
                     k.c_str());
        return 2;
      }
      kinds |= bit;
    } else if (a.rfind("--processes=", 0) == 0) {
      const std::string n = a.substr(12);
      if (n != "1" && n != "2") {
        std::fprintf(stderr, "replication_bench: --processes takes 1 or 2, not '%s'\n", n.c_str());
        return 2;
      }
      settings |= n == "1" ? 1u : 2u;
    }
  }
  if (runs) {
    ::signal(SIGPIPE, SIG_IGN);
    return pairedRuns(runs, kinds ? kinds : 7u, settings ? settings : 3u);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
