#include <Vek/Channel/Endpoint.h>

#include <Vek/Channel/Demuxer.h>

#include <exception>
#include <utility>

namespace Vek::NboAttrLog {

void Endpoint::Notifiee::onRootEntity(const Ptr<Entity>&) {}
void Endpoint::Notifiee::onClosed() {}

void Endpoint::DemuxerHandler::dispatchAvailable() { demuxer_.dispatchAvailable(); }
void Endpoint::DemuxerHandler::flowsResume() { demuxer_.flowsResume(); }

namespace {

const Ptr<Out>& withInput(const Ptr<Out>& out, const Ptr<In>& in) {
  out->reverseLogIs(in);
  return out;
}

}  // namespace

Endpoint::Endpoint(Ptr<Out> out, Ptr<In> in, unsigned side)
    : out_(std::move(out)),
      in_(std::move(in)),
      demuxer_(Demuxer::demuxerNew(withInput(out_, in_))),
      demuxerHandler_(*demuxer_),
      handler_(&demuxerHandler_) {
  demuxer_->idSideIs(side);
  demuxer_->stateIs(Demuxer::open);
  demuxer_->rootHandlerIs([this](const Ptr<Entity>& e, EntityId) { handleRootEntity(e); });
}

Endpoint::~Endpoint() {
  demuxer_->rootHandlerIs(nullptr);
  demuxer_->stateIs(Demuxer::closed);
}

std::size_t Endpoint::inboundBudget() const noexcept { return demuxer_->inboundBudget(); }

void Endpoint::inboundBudgetIs(std::size_t n) noexcept { demuxer_->inboundBudgetIs(n); }

void Endpoint::handlerIs(Handler* h) noexcept { handler_ = h ? h : &demuxerHandler_; }

int Endpoint::fd() const noexcept { return -1; }

bool Endpoint::wantsRead() const { return !closed_; }

bool Endpoint::wantsWrite() const {
  return !closed_ && out_->resumeWanted() && out_->hasSufficientBuffer();
}

void Endpoint::doDispatched() {}

void Endpoint::readAvailable() {
  if (closed_) return;
  const Ptr<Endpoint> self(this);  // a notifiee may drop the last reference
  doRead();
  const bool ended = in_->endOfInput();
  // The output is no longer ready before the last messages are applied, so that
  // nothing applied now tries to write back into the closed stream.
  if (ended) out_->readyIs(false);
  const std::size_t before = in_->bufferedBytes();
  // Every complete message is dispatched, also those after one that fails; the first
  // failure passes out at the end. A dispatch that fails without taking a message ends
  // the round (the host's next call goes on).
  std::exception_ptr failure;
  for (;;) {
    const std::uint64_t taken = in_->messagesReceived() + in_->messagesMalformed();
    try {
      handler_->dispatchAvailable();
      break;
    } catch (...) {
      ++failedDispatches_;
      if (!failure) failure = std::current_exception();
      if (in_->messagesReceived() + in_->messagesMalformed() == taken) break;
    }
  }
  if (in_->broken()) {
    // The input refused the peer's stream: the connection goes with the input's reason.
    if (!closed_) doClose();
    closedIs(in_->brokenReason());
  } else if (ended) {
    closedIs(endReason_.empty() ? "connection closed by peer" : endReason_);
  } else if (in_->bufferedBytes() < before) {
    doDispatched();
  }
  if (failure) std::rethrow_exception(failure);
}

void Endpoint::writeBuffered() {
  if (closed_) return;
  const Ptr<Endpoint> self(this);
  doWrite();
  if (closed_ || !out_->resumeWanted() || !out_->hasSufficientBuffer()) return;
  out_->resumeWantedIs(false);
  ++resumes_;
  handler_->flowsResume();
}

void Endpoint::close() {
  if (closed_) return;
  const Ptr<Endpoint> self(this);
  doClose();
  closedIs("connection closed on this side");
  in_->brokenIs(closeReason_);
}

void Endpoint::closedIs(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = reason;
  out_->readyIs(false);
  if (notifiee_) notifiee_->onClosed();
}

void Endpoint::handleRootEntity(const Ptr<Entity>& e) {
  if (notifiee_ && e) notifiee_->onRootEntity(e);
}

// ---- LocalEndpoint ----

namespace {

// The output of a local end: a frame written after the connection ended is an error.
class LocalOut : public LoopbackOut {
 public:
  using LoopbackOut::LoopbackOut;

 protected:
  void handleFrame(const std::uint8_t* frame, std::size_t size) override {
    if (!ready()) {
      throw Exception("attribute-log output to " + peerName().string() +
                      ": connection closed; remove the connection's adapters (vekNboAttrLogSaDel)");
    }
    LoopbackOut::handleFrame(frame, size);
  }
};

}  // namespace

LocalEndpoint::LocalEndpoint(Ptr<Out> out, Ptr<In> in, unsigned side)
    : Endpoint(std::move(out), std::move(in), side) {}

LocalEndpoint::~LocalEndpoint() { doClose(); }

std::pair<Ptr<LocalEndpoint>, Ptr<LocalEndpoint>> LocalEndpoint::pair(const Name& first,
                                                                      const Name& second,
                                                                      std::size_t capacity) {
  const Ptr<In> firstIn = make<In>();
  const Ptr<In> secondIn = make<In>();
  const Ptr<LocalOut> firstOut = make<LocalOut>(secondIn);
  const Ptr<LocalOut> secondOut = make<LocalOut>(firstIn);
  firstOut->bufferCapacityIs(capacity);
  secondOut->bufferCapacityIs(capacity);
  firstOut->peerNameIs(second);
  secondOut->peerNameIs(first);
  Ptr<LocalEndpoint> a(new LocalEndpoint(firstOut, firstIn, 0), adoptRef);
  Ptr<LocalEndpoint> b(new LocalEndpoint(secondOut, secondIn, 1), adoptRef);
  a->peer_ = b.ptr();
  b->peer_ = a.ptr();
  return {a, b};
}

void LocalEndpoint::doRead() {
  if (!peer_) in()->endOfInputIs(true);
}

bool LocalEndpoint::doWrite() { return false; }

void LocalEndpoint::doClose() {
  if (!peer_) return;
  // The other end reads what was sent, then the end of the stream.
  peer_->in()->endOfInputIs(true);
  peer_->out()->readyIs(false);
  peer_->peer_ = nullptr;
  peer_ = nullptr;
  out()->readyIs(false);
}

void LocalEndpoint::doDispatched() {
  if (!peer_) return;
  // What this end read made room at the other end's output.
  peer_->out()->resumeWantedIs(true);
  peer_->writeBuffered();
}

}  // namespace Vek::NboAttrLog
