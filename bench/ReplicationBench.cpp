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
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <sys/socket.h>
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

  void change(Kind k, std::int64_t i) {
    switch (k) {
      case scalar:
        config_->globalStageCompletionTimeoutIs(double(i) + 0.5);
        break;
      case entry:
        config_->enabledIs(Vek::String8(keyOf(i)), flagOf(i));
        break;
      case logEntry:
        log_->logIs(indexOf(i), Stage::LogEntry(double(i), Vek::String8(kMessage)));
        break;
    }
  }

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
      a->writeBuffered();
      b->readAvailable();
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

// The bytes between the two ends: an in-memory buffer or a socketpair.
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

  // The sending end: the change stored, the delta built and framed.
  void change(Kind k, std::int64_t i) {
    delta_.Clear();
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

  // Moves the framed deltas to the other end, which reads them (full: parses and
  // applies each; else reads its routing fields and skips the rest).
  void pump(bool full) {
    if (transport_ == local) {
      in_.append(out_);
      wire_ += out_.size();
    } else {
      std::size_t off = 0;
      while (off < out_.size() || received_ < sent_) {
        if (off < out_.size()) {
          const ssize_t w = ::send(fd_[0], out_.data() + off, out_.size() - off, MSG_DONTWAIT);
          if (w > 0) {
            off += static_cast<std::size_t>(w);
            wire_ += static_cast<std::uint64_t>(w);
          } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw std::runtime_error("send");
          }
        }
        receive(full);
      }
    }
    out_.clear();
    if (transport_ == local) receive(full);
  }

  // Empties the log on both ends.
  void reset() {
    source_.log.clear();
    mirror_.log.clear();
  }

  std::uint64_t wireBytes() const { return transport_ == socket ? wire_ : 0; }
  std::uint64_t reactorCalls() const { return calls_; }
  void mirrorReactorIs() {
    mirror_.reactor = [this] { ++calls_; };
  }

 private:
  void receive(bool full) {
    if (transport_ == socket) {
      char buf[65536];
      for (;;) {
        const ssize_t r = ::recv(fd_[1], buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) break;
        in_.append(buf, static_cast<std::size_t>(r));
      }
    }
    google::protobuf::io::ArrayInputStream raw(in_.data(), static_cast<int>(in_.size()));
    google::protobuf::io::CodedInputStream coded(&raw);
    std::size_t consumed = 0;
    for (;;) {
      std::uint32_t size = 0;
      if (!coded.ReadVarint32(&size)) break;
      if (coded.BytesUntilLimit() >= 0 &&
          static_cast<std::uint32_t>(coded.BytesUntilLimit()) < size) {
        break;
      }
      if (in_.size() - static_cast<std::size_t>(coded.CurrentPosition()) < size) break;
      const auto limit = coded.PushLimit(static_cast<int>(size));
      if (full) {
        if (!inDelta_.ParseFromCodedStream(&coded)) throw std::runtime_error("bad delta");
        apply(inDelta_);
      } else {
        route(coded);
      }
      coded.PopLimit(limit);
      consumed = static_cast<std::size_t>(coded.CurrentPosition());
      ++received_;
    }
    in_.erase(0, consumed);
  }

  // The routing fields (entity, attribute) of a delta, the rest skipped: the
  // counterpart of the receiver's header decode and adapter lookup.
  void route(google::protobuf::io::CodedInputStream& coded) {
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
    coded.Skip(coded.BytesUntilLimit());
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

  Transport transport_;
  int fd_[2] = {-1, -1};
  Plain source_;
  Plain mirror_;
  stagebench::Delta delta_;
  stagebench::Delta inDelta_;
  std::string out_;
  std::string in_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t wire_ = 0;
  std::uint64_t calls_ = 0;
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

BENCHMARK_MAIN();
