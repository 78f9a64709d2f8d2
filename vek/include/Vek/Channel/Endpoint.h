// One end of an attribute-log connection, driven by the host's event loop.
//
// The host polls fd() for reading, and for writing while wantsWrite() is true; when the
// descriptor is readable it calls readAvailable(), which feeds what arrived into in()
// and has the handler (the connection's demultiplexer) dispatch every complete
// message; when it is writable it calls writeBuffered(), which writes what out() has
// buffered and, when the output has room again and a resume is wanted, has the handler
// resume the deferred output. Nothing here starts a thread or blocks.
//
// Every endpoint has its demultiplexer, made with it and closed with it; it is the
// handler unless handlerIs() puts another in its place. Its entity ids are of the
// endpoint's side, so that the two ends of a connection never make the same id.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <Vek/Channel/In.h>
#include <Vek/Channel/Out.h>

namespace Vek::NboAttrLog {

class Demuxer;

class VEK_EXPORT Endpoint : public VFPtrInterface {
 public:
  // What the endpoint calls on the connection's demultiplexer.
  class VEK_EXPORT Handler {
   public:
    // Reads every complete message of the endpoint's input and hands each on.
    virtual void dispatchAvailable() = 0;
    // The output has room again: resume the deferred output of every flow.
    virtual void flowsResume() = 0;

   protected:
    ~Handler() = default;
  };

  // What the host learns of the connection.
  class VEK_EXPORT Notifiee {
   public:
    // The peer announced an entity that has no parent on this side.
    virtual void onRootEntity(const Ptr<Entity>& e);
    // The connection ended: closed by either side or failed; closeReason() says which.
    virtual void onClosed();

   protected:
    ~Notifiee() = default;
  };

  const Ptr<Out>& out() const noexcept { return out_; }
  const Ptr<In>& in() const noexcept { return in_; }
  // The connection's demultiplexer.
  const Ptr<Demuxer>& demuxer() const noexcept { return demuxer_; }
  const Name& peerName() const noexcept { return out_->peerName(); }

  // The descriptor to poll; -1 when the endpoint has none.
  virtual int fd() const noexcept;
  // Whether the host should poll for reading: the connection is open and the input
  // takes more.
  virtual bool wantsRead() const;
  // Whether the host should poll for writing: output is buffered, or a resume is wanted
  // and the output has room.
  virtual bool wantsWrite() const;

  // Takes in what has arrived and dispatches every complete message. A message that
  // fails (malformed, or refused by its adapter) does not stop the others: the first
  // failure passes out after them. When the peer has ended the stream the endpoint
  // becomes closed; a frame cut off by that end is an AttrLogRecordException. When the
  // input closed itself (a frame above the size limit, whose stream cannot be framed
  // again, or a peer over the inbound budget) the endpoint closes the connection with
  // the input's reason; its exception passes out.
  void readAvailable();
  // Writes what is buffered; then, when the output has room and a resume is wanted,
  // calls the handler's flowsResume().
  void writeBuffered();
  // Ends the connection from this side: buffered output goes out as far as the
  // transport takes it without waiting, then nothing more is sent or read (also not
  // the messages of a read that is dispatching).
  void close();

  // The most the peer may make this side hold of unfinished texts and unread input
  // (Demuxer::inboundBudget(), Demuxer::defaultInboundBudget when not set).
  std::size_t inboundBudget() const noexcept;
  void inboundBudgetIs(std::size_t n) noexcept;

  bool closed() const noexcept { return closed_; }
  const std::string& closeReason() const noexcept { return closeReason_; }

  // The demultiplexer, or one put in its place (not owned; null puts the
  // demultiplexer back).
  Handler* handler() const noexcept { return handler_; }
  void handlerIs(Handler* h) noexcept;
  Notifiee* notifiee() const noexcept { return notifiee_; }
  void notifieeIs(Notifiee* n) noexcept { notifiee_ = n; }

  // Dispatch reports each announced root entity here; the notifiee hears of it.
  void handleRootEntity(const Ptr<Entity>& e);

  // Calls of the handler's flowsResume() so far.
  std::uint64_t resumes() const noexcept { return resumes_; }
  // Dispatches that failed so far.
  std::uint64_t failedDispatches() const noexcept { return failedDispatches_; }

 protected:
  // Makes the demultiplexer, with ids of `side` (0 or 1).
  Endpoint(Ptr<Out> out, Ptr<In> in, unsigned side);
  ~Endpoint() override;

  // Moves arrived bytes into in(); sets in()'s end of input when the stream ended.
  virtual void doRead() = 0;
  // Writes buffered output; true when any byte went out.
  virtual bool doWrite() = 0;
  // Releases the transport when the connection ends from this side.
  virtual void doClose() = 0;
  // After a dispatch that consumed input.
  virtual void doDispatched();

  // Marks the connection ended (once): the output is no longer ready, the notifiee is
  // told.
  void closedIs(const std::string& reason);
  // The reason readAvailable() gives when the input has ended; "connection closed by
  // peer" unless the transport says otherwise.
  void endReasonIs(const std::string& reason) { endReason_ = reason; }

 private:
  class DemuxerHandler : public Handler {
   public:
    explicit DemuxerHandler(Demuxer& d) noexcept : demuxer_(d) {}
    void dispatchAvailable() override;
    void flowsResume() override;

   private:
    Demuxer& demuxer_;
  };

  Ptr<Out> out_;
  Ptr<In> in_;
  Ptr<Demuxer> demuxer_;
  DemuxerHandler demuxerHandler_;
  Handler* handler_;
  Notifiee* notifiee_ = nullptr;
  std::string closeReason_;
  std::string endReason_;
  std::uint64_t resumes_ = 0;
  std::uint64_t failedDispatches_ = 0;
  bool closed_ = false;
};

// The in-process connection: each end's output delivers its frames straight to the
// other end's input. An end's room is its capacity less what the other end holds
// unread; reading at one end gives the other end's deferred output its resume.
class VEK_EXPORT LocalEndpoint : public Endpoint {
 public:
  // Two connected ends; each names the other as its peer. Their ids are of sides 0
  // and 1.
  static std::pair<Ptr<LocalEndpoint>, Ptr<LocalEndpoint>> pair(
      const Name& first, const Name& second, std::size_t capacity = Out::defaultBufferCapacity);

  ~LocalEndpoint() override;

  // The other end, or null once it is gone.
  LocalEndpoint* peer() const noexcept { return peer_; }

 protected:
  void doRead() override;
  bool doWrite() override;
  void doClose() override;
  void doDispatched() override;

 private:
  LocalEndpoint(Ptr<Out> out, Ptr<In> in, unsigned side);

  LocalEndpoint* peer_ = nullptr;
};

}  // namespace Vek::NboAttrLog
