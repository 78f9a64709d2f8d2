/*
 * Tests the adapter's state in order before a pass sends anything; the first match settles its
 * result.
 */
#include "Resync.h"

namespace Stage::AttrLog {

std::optional<bool> passGate(Sa& sa, Vek::AttributeId id, const Vek::VekAttr* attr) {
  // False keeps a queue step's dirty bit set in flowOutResume; true lets it clear.
  if (sa.flag(Bit::syncPassing)) return false;
  if (!sa.flag(Bit::applying) && sa.handlingFlowInFor(id)) return false;
  if (anyFlag(sa, Bit::childResync | Bit::suppressed) || !sa.flag(Bit::outputOn) ||
      sa.flag(Bit::applying)) {
    return true;
  }
  if (!sa.nboAttrLogOut()) return true;
  if (sa.flag(Bit::readOnly) && !sa.convertedToWritable(false)) sa.doThrowReadOnly(attr);
  return std::nullopt;
}

}  // namespace Stage::AttrLog
