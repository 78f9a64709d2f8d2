// A demultiplexer for adapter tests: its state word and id table are the real ones (set
// and read through stateIs, adapterIs, entityIds), and it records every createFlowOut
// and reactorDel call.
#pragma once

#include <vector>

#include <Vek/Channel/Demuxer.h>

#include "VekNames.h"

namespace VekTest {

class TestDemuxer : public NboAttrLog::Demuxer {
 public:
  struct FlowOutCall {
    EntityId adapterId;
    Ptr<Adapter> adapter;
    ConnectDesc desc;
    bool flag;
    AttributeId start;
  };

  using Demuxer::Demuxer;
  ~TestDemuxer() override;

  Ptr<NboAttrLog::FlowOut> createFlowOut(const Ptr<Adapter>& a, const ConnectDesc& desc, bool flag,
                                         AttributeId start) override;
  Ptr<Adapter> reactorDel(EntityId id) override;

  std::vector<FlowOutCall> flowOutCalls;
  std::vector<EntityId> reactorDelCalls;
  // False: createFlowOut is recorded and gives no flow.
  bool givesFlows = true;
};

}  // namespace VekTest
