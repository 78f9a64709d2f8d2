/*
 * Holds the adapter code that needs no template: rebinding a notifier with its reference counts,
 * and finding or removing adapters through an output's reverse input and its demultiplexer.
 */
#include "AttrLogRuntime.h"

namespace Stage::AttrLog {

void bindNotifier(Sa& sa, const Vek::Ptr<const Vek::PtrInterface>& p) {
  const Vek::PtrInterface* old = sa.notifier();
  if (old == p.ptr()) return;
  // Keeps the old notifier alive until the counts below are settled.
  Vek::Ptr<const Vek::PtrInterface> hold(old);
  // The record being applied to this adapter may still use its entity: kept to its end.
  if (Vek::NboAttrLog::Demuxer* d = sa.streamDemuxerRaw(); d && d->recordAdapter() == &sa)
    d->recordNotifierHeldIs(old);
  sa.Vek::PtrInterface::NotifieeConst::notifierIs(p);
  if (sa.isWeakReference()) {
    // A weak adapter gave back its count on the old notifier when it bound it, so the rebind's
    // release is balanced here; the new one's count is then given back.
    if (old) old->newRef();
    if (p) p->deleteRef();
  }
  sa.vekRegisteredIs(false);
}

bool messageChannelMarked(const Sa& a) {
  const Vek::Ptr<Out>& out = a.nboAttrLogOut();
  if (!out) return false;
  Vek::Ptr<Vek::NboAttrLog::In> in = out->reverseLog();
  return in && in->messageChannelMark();
}

std::uint64_t& adapterLookupSteps() noexcept {
  thread_local std::uint64_t steps = 0;
  return steps;
}

Vek::Ptr<Sa> adapterDel(Vek::Entity& entity, const Vek::Ptr<const Out>& out) {
  if (!out) return nullptr;
  Vek::Ptr<Vek::NboAttrLog::In> in = out->reverseLog();
  Vek::Ptr<Vek::NboAttrLog::Demuxer> d = Vek::demuxFor(in);
  if (!d) return nullptr;
  Vek::Ptr<Sa> a = entity.vekNboAttrLogSa(out);
  // The caller still gets the adapter after its id is removed.
  if (a) d->reactorDel(a->entityId());
  return a;
}

}  // namespace Stage::AttrLog
