// An adapter mounted on an endpoint for an entity of no particular type.
#pragma once

#include <Vek/Channel/Endpoint.h>
#include <Vek/Entity.h>
#include <Vek/Ptr.h>

namespace VekTest {

// An entity with nothing but its name.
struct Thing : Vek::Entity {
  using Entity::Entity;
};

// An adapter with its output on in flow-controlled mode, as a mounted probe.
struct ProbeSa : Vek::Entity::VekNboAttrLogSa {
  explicit ProbeSa(const Vek::Ptr<Vek::NboAttrLog::Out>& out)
      : VekNboAttrLogSa(outputFlag | flowControlledFlag, 0, out, nullptr) {}

  // Where a received record is read: the given input, else the output's reverse log.
  Vek::NboAttrLog::In& recordInput(const Vek::Ptr<Vek::NboAttrLog::In>& input) {
    return *(input ? input : nboAttrLogOut()->reverseLog());
  }
};

// A new adapter of type Sa on the endpoint's output, bound to a new Thing named `name`
// and mounted under `id` on the endpoint's demultiplexer.
template <class Sa>
Vek::Ptr<Sa> mount(Vek::NboAttrLog::Endpoint& e, Vek::EntityId id, const char* name) {
  Vek::Ptr<Sa> p = Vek::make<Sa>(e.out());
  p->notifierIs(Vek::Ptr<const Vek::PtrInterface>(Vek::make<Thing>(Vek::Name(name))));
  p->doEntityIdIs(id, e.demuxer(), true);
  return p;
}

}  // namespace VekTest
