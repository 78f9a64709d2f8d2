/*
 * Logs flow creation and reactor removal before passing them to the real demuxer, and can withhold
 * flows.
 */
#include <VekTest/TestDemuxer.h>

namespace VekTest {

TestDemuxer::~TestDemuxer() = default;

Ptr<NboAttrLog::FlowOut> TestDemuxer::createFlowOut(const Ptr<Adapter>& a, const ConnectDesc& desc,
                                                    bool flag, AttributeId start) {
  // Logged before the givesFlows check, so withheld flows count too; a null adapter gets id 0.
  flowOutCalls.push_back(FlowOutCall{a ? a->entityId() : 0, a, desc, flag, start});
  if (!givesFlows) return Ptr<NboAttrLog::FlowOut>();
  return Demuxer::createFlowOut(a, desc, flag, start);
}

Ptr<TestDemuxer::Adapter> TestDemuxer::reactorDel(EntityId id) {
  reactorDelCalls.push_back(id);
  return Demuxer::reactorDel(id);
}

}  // namespace VekTest
