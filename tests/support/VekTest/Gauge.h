// A minimal replicated entity for the channel's tests and fuzz target: a plain
// Vek::Entity with one int attribute, `level` (258), and its stream adapter. The adapter
// follows the scheme of the model's adapters in small: gates of the flags word, the
// immediate and the flow-controlled mode, deferred output through its FlowOut, and the
// inbound apply of the level. The type is published as "Testing::Gauge".
#pragma once

#include <cstdint>
#include <vector>

#include <Vek/Channel/Demuxer.h>
#include <Vek/Channel/Endpoint.h>
#include <Vek/Registry.h>

#include "VekNames.h"

namespace VekTest {

class GaugeSa;

class Gauge : public Entity {
 public:
  static constexpr AttributeId levelId = 258;
  static constexpr const char* typeName = "Testing::Gauge";

  explicit Gauge(const Name& name) noexcept : Entity(name) {}
  ~Gauge() override;

  // The descriptor, published under typeName on first use.
  static const VekType* _fwkType();
  const VekType* fwkType() const override;

  int level() const noexcept { return level_; }
  // Stores the level and tells every adapter (a throwing adapter does not stop the others).
  void levelIs(int v);
  std::uint64_t levelChanges() const noexcept { return changes_; }

  bool vekHasAttrLogInterface() const override { return true; }
  Ptr<VekNboAttrLogSa> vekNboAttrLogSa(const Ptr<const NboAttrLog::Out>& out) override;
  ValidPtr<VekNboAttrLogSa> vekNboAttrLogSaIs(PtrInterface::NotifieeConst::Vek_BitSet flags,
                                              unsigned value, const Ptr<NboAttrLog::Out>& out,
                                              PtrInterface* entry) override;
  Ptr<VekNboAttrLogSa> vekNboAttrLogSaDel(const Ptr<const NboAttrLog::Out>& out) override;

  const std::vector<GaugeSa*>& adapters() const noexcept { return adapters_; }

 private:
  friend class GaugeSa;
  std::vector<GaugeSa*> adapters_;
  std::uint64_t changes_ = 0;
  int level_ = 0;
};

class GaugeSa : public Entity::VekNboAttrLogSa {
 public:
  class FlowOut : public NboAttrLog::FlowOut {
   public:
    FlowOut(const Ptr<NboAttrLog::Out>& out, const Ptr<Entity::VekNboAttrLogSa>& adapter,
            const ConnectDesc& desc, bool flag, AttributeId start);
    bool hasDirtyAttributes() const override;
    // The level is owed to the peer.
    bool levelOwed;
  };

  struct Marker {
    AttributeId id;
    AttrTransactionType type;
    unsigned count;
  };

  GaugeSa(Vek_BitSet flags, const Ptr<Gauge>& gauge, unsigned value,
          const Ptr<NboAttrLog::Out>& out, PtrInterface* entry);
  ~GaugeSa() override;

  Gauge* gauge() const noexcept { return gauge_; }
  Ptr<FlowOut> flow() const { return ptr_cast<FlowOut>(flowOut()); }

  // The level's outbound hook.
  void onLevel();

  void handleAttrDeserialization(AttributeId id, DeserializationOptions options, unsigned size,
                                 const Ptr<NboAttrLog::In>& in) override;
  void handleAttrTransaction(AttributeId id, AttrTransactionType type, unsigned count) override;
  AttributeId handleAttrFlowOut(AttributeId from) override;
  Ptr<NboAttrLog::FlowOut> flowOutIs(const Ptr<NboAttrLog::Out>& out, const ConnectDesc& desc,
                                     bool flag, AttributeId start) override;

  // What reached the adapter.
  std::vector<AttributeId> records;
  std::vector<Marker> markers;
  // Test switch: a level record reads one item more than it holds.
  bool readsPastRecord = false;

 private:
  friend class Gauge;
  void writeLevel(NboAttrLog::Out& out);

  Gauge* gauge_;
};

// The two ends of an in-process connection (LocalEndpoint), ids of sides 0 and 1, with
// their pieces at hand. Both ends close when the pair goes.
struct LoopbackPair {
  LoopbackPair();
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  // Reads, dispatches and writes at both ends until both are idle.
  void pump();

  Ptr<NboAttrLog::LocalEndpoint> a, b;
  Ptr<NboAttrLog::In> inA, inB;
  Ptr<NboAttrLog::Out> outA, outB;  // outA writes to B's input
  Ptr<NboAttrLog::Demuxer> demuxA, demuxB;
};

}  // namespace VekTest
