// Attribute-log connections over stream sockets (Unix-domain, or TCP), non-blocking.
//
// The output buffers completed frames; its free bytes are the buffer's capacity less
// what is buffered and the open message, so that a full buffer makes
// hasSufficientBuffer() false and the adapters defer. A frame is always taken while
// the buffer holds less than outputLimit() bytes (markers and announcements are
// written without asking for room); above it a frame is refused with
// Vek::RangeException. A peer that goes away closes the endpoint (closed(),
// closeReason(), the notifiee's onClosed()); a frame written after that throws
// Vek::Exception. No SIGPIPE is raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <Vek/Channel/Endpoint.h>

namespace Vek::NboAttrLog {

class VEK_EXPORT SocketEndpoint : public Endpoint {
 public:
  // Takes a connected stream socket (its own from then on: made non-blocking, closed
  // with the endpoint). The two ends of a connection take different id sides (0, 1).
  static Ptr<SocketEndpoint> adopt(int fd, const Name& peer, unsigned side = 0);
  // Connects to a listening Unix-domain socket at `path`. The connecting end takes id
  // side 0, the accepting end side 1.
  static Ptr<SocketEndpoint> connectUnix(const std::string& path, const Name& peer);
  // Connects over TCP to a numeric IPv4 address, for example "127.0.0.1".
  static Ptr<SocketEndpoint> connectTcp(const std::string& address, std::uint16_t port,
                                        const Name& peer);

  ~SocketEndpoint() override;

  int fd() const noexcept override { return fd_; }
  bool wantsRead() const override;
  bool wantsWrite() const override;

  // Output bytes buffered and not yet written.
  std::size_t bufferedOutBytes() const noexcept;
  // The most the output buffers; a frame that finds it reached is refused.
  std::size_t outputLimit() const noexcept;
  void outputLimitIs(std::size_t n) noexcept;
  // Input bytes held unread above which readAvailable() reads no more from the socket.
  std::size_t inputLimit() const noexcept { return inputLimit_; }
  void inputLimitIs(std::size_t n) noexcept;
  // The kernel's send and receive buffer sizes (SO_SNDBUF, SO_RCVBUF); 0 keeps one.
  void socketBuffersIs(int send, int receive);

  std::uint64_t bytesWritten() const noexcept;
  std::uint64_t bytesRead() const noexcept { return bytesRead_; }
  // The last readAvailable() took all the socket held (a short read, or nothing to read):
  // an event loop waits for its next poll rather than read again at once.
  bool readDrained() const noexcept { return readDrained_; }

 protected:
  void doRead() override;
  bool doWrite() override;
  void doClose() override;

 private:
  class SocketOut;

  SocketEndpoint(int fd, Ptr<SocketOut> out, Ptr<In> in, unsigned side);

  SocketOut* socketOut() const noexcept;

  int fd_;
  std::size_t inputLimit_;
  std::uint64_t bytesRead_ = 0;
  bool readDrained_ = false;
};

// A listening stream socket; accepted() gives the endpoints of the peers that connected.
class VEK_EXPORT SocketListener : public VFPtrInterface {
 public:
  // Listens on a Unix-domain socket at `path`, which must not exist yet; the path is
  // removed with the listener.
  static Ptr<SocketListener> listenUnix(const std::string& path);
  // Listens over TCP on a numeric IPv4 address; port 0 takes an ephemeral port.
  static Ptr<SocketListener> listenTcp(const std::string& address, std::uint16_t port = 0);

  ~SocketListener() override;

  int fd() const noexcept { return fd_; }
  // The TCP port listened on; 0 for a Unix-domain socket.
  std::uint16_t port() const noexcept { return port_; }
  // The next connected peer, or null when none is waiting.
  Ptr<SocketEndpoint> accepted(const Name& peer);

 private:
  SocketListener(int fd, std::uint16_t port, std::string path);

  int fd_;
  std::uint16_t port_;
  std::string path_;
};

}  // namespace Vek::NboAttrLog
