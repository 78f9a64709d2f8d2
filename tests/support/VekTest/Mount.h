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
