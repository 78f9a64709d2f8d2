// The end-to-end harness: the model tree that a source mounts on a connection, a
// scripted series of random changes of every kind, the text of a tree attribute by
// attribute, the receiving host's view of a connection, and an event loop over two
// endpoints or one endpoint in a process of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Stage/FatalError.h>
#include <Stage/Stage.h>
#include <Vek/Channel/Demuxer.h>
#include <Vek/NboAttrLog.h>

namespace StageE2e {

using Vek::Ptr;
using Vek::NboAttrLog::Endpoint;
using Flags = Vek::PtrInterface::NotifieeConst::Vek_BitSet;

// Output allowed, flow-controlled: the mode of a connection to a peer.
inline constexpr Flags liveFlags = 0x4000000u | 0x100000u;

// The source's tree: a Config with its collections and texts, an AgentConfig with
// EventConfig children, a Status with StageStatus and InstanceStatus children, a Log with
// an InstanceLog and its queue, a ProgressDir with Progress children, a
// StageGlobalConfig and the two fatal-error types.
struct Tree {
  Ptr<Stage::Config> config;
  Ptr<Stage::AgentConfig> agent;
  Ptr<Stage::Status> status;
  Ptr<Stage::Log> log;
  Ptr<Stage::ProgressDir> progress;
  Ptr<Stage::StageGlobalConfig> global;
  Ptr<Stage::FatalError> fatal;
  Ptr<Stage::FatalErrorGlobalConfig> fatalGlobal;

  static Tree make();
  std::vector<Ptr<Vek::Entity>> roots() const;
};

// Mounts every root of the tree on the output and announces it; owned children follow
// their owners. Returns the roots' adapters in the order of roots().
std::vector<Ptr<Vek::Entity::VekNboAttrLogSa>> mount(const Tree& t,
                                                     const Ptr<Vek::NboAttrLog::Out>& out);

// What a series of changes did, by kind.
struct ChangeCounts {
  std::map<std::string, std::uint64_t> byKind;
  std::uint64_t total = 0;
};

// Random changes of every kind to a tree, reproducible from the seed: scalars of every
// value type, enums, texts (some longer than one message), value-collection entries and
// their deletions, owned children added and deleted, entity references and reference
// collections, log entries, their deletions and the log metadata.
class Script {
 public:
  explicit Script(std::uint64_t seed) : rng_(seed) {}
  // Makes at most one change (one that tells the reactors: never an unchanged value);
  // a step that finds nothing to change makes none.
  void step(Tree& t);
  // Makes n changes.
  void steps(Tree& t, std::uint64_t n) {
    for (const std::uint64_t target = counts_.total + n; counts_.total < target;) step(t);
  }
  // Changes one of the five chunked texts, to a long value one time in three.
  void textStep(Tree& t);
  const ChangeCounts& counts() const noexcept { return counts_; }

 private:
  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  std::string keyOf(const char* stem, std::uint32_t n) { return stem + std::to_string(pick(n)); }
  // A text attribute goes in chunks and may be long; a log entry is one message.
  std::string textOf(std::uint32_t maxSize, bool mayBeLong = true);
  void counted(const char* kind) {
    ++counts_.byKind[kind];
    ++counts_.total;
  }

  std::mt19937_64 rng_;
  ChangeCounts counts_;
  std::uint64_t serial_ = 0;
};

// The tree under e as text: one line per attribute, collection entry and owned child
// (recursively), through the generic interface's attributes and iterators; a referenced
// entity appears as its full name. Two trees with the same text hold the same values.
std::string treeText(const Vek::Entity& e);
// The texts of the roots, sorted by name.
std::string treeText(const std::vector<Ptr<Vek::Entity>>& roots);
std::string treeText(const Tree& t);
// The lines that only one of two tree texts has (each cut short), at most maxLines of
// each: what a failed comparison shows.
std::string textDiff(const std::string& got, const std::string& want, std::size_t maxLines = 12);

// The receiving host's view: the roots that the peer announced, and the connection's end.
// It keeps its roots across connections: a connection it serves mounts the roots it has
// again when the peer announces them, and the peer's resynchronisation brings them in
// step. Reactors, when given, are attached to each root as it arrives.
class ReactorCount;

struct Host : Endpoint::Notifiee {
  ReactorCount* reactors = nullptr;
  std::vector<Ptr<Vek::Entity>> roots;
  int closed = 0;

  // Serves the connection: hears of it, and offers it the kept roots.
  void serve(Endpoint& e);
  // Lets the connection go: no longer hears of it, and takes the kept roots off it.
  void release(Endpoint& e);
  void onRootEntity(const Ptr<Vek::Entity>& e) override;
  void onClosed() override { ++closed; }
};

// Counts every hook call of every reactor it is attached to (the mirror's own reactors,
// as a host adds them).
class ReactorCount {
 public:
  ReactorCount();
  ~ReactorCount();
  ReactorCount(const ReactorCount&) = delete;
  ReactorCount& operator=(const ReactorCount&) = delete;
  // Attaches a counting reactor to e and, as they come, to its owned children.
  void attach(const Ptr<Vek::Entity>& e);
  void attachAll(const std::vector<Ptr<Vek::Entity>>& roots) {
    for (const auto& e : roots) attach(e);
  }
  std::uint64_t calls() const noexcept { return calls_; }
  // The calls by "Type.attribute".
  const std::map<std::string, std::uint64_t>& byAttribute() const noexcept { return byAttribute_; }

 private:
  struct Impl;
  Impl* impl_;
  std::uint64_t calls_ = 0;
  std::map<std::string, std::uint64_t> byAttribute_;
};

// Drives endpoints of this process until done() or the time is up: each writes what
// it buffered and reads what arrived. Failures of a dispatch are collected, not
// thrown. False on timeout.
struct Loop {
  Loop() = default;
  explicit Loop(std::vector<Ptr<Endpoint>> e) : endpoints(std::move(e)) {}
  std::vector<Ptr<Endpoint>> endpoints;
  std::vector<std::string> failures;
  int timeoutMs = 20000;
  bool runUntil(const std::function<bool()>& done);
  // One round: each endpoint writes what it buffered, then reads what arrived (waiting
  // at most waitMs for either).
  void pass(int waitMs = 0);
};

// Runs f in a child process and returns its exit status (0: f returned true); an
// exception or a false return is a non-zero status. The child ends with _exit.
int inChild(const std::function<bool()>& f, int& pid);
int waitChild(int pid, int timeoutMs);

// The traffic that the source writes for the tree and `changes` scripted changes after
// it is announced, as received bytes (frames), made on an in-memory output.
std::string recordedTraffic(std::uint64_t seed, std::uint64_t changes);

}  // namespace StageE2e
