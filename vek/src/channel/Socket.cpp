/*
 * Moves attribute-log frames over non-blocking Unix-domain and IPv4 TCP stream sockets. Outgoing
 * frames gather in the output's frame queue, which flush() empties into the socket when the queue
 * reports itself filled, when the endpoint writes and once more at close. Incoming bytes are
 * appended to the endpoint's In until its limit is reached. The endpoint and its output both keep
 * the descriptor number, but the endpoint closes it and must first set the output's copy to -1.
 * The connecting factories and the listener all end in adopt(), which takes over the descriptor.
 */
#include <Vek/Channel/Socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Codec.h"

namespace Vek::NboAttrLog {

using detail::errnoText;

namespace {

constexpr std::size_t readChunk = 65536;
// The floor for both buffer limits: with less room, one frame of the standard maximum size could
// never be held whole.
constexpr std::size_t largestFrame = Out::standardMaxMessageSize + Out::maxFrameHeaderSize;

[[noreturn]] void socketFailure(const std::string& what, int e) {
  throw Exception("attribute-log socket: " + what + ": " + errnoText(e));
}

// Reads the flags first so that O_NONBLOCK is added to those already set.
void nonBlockingIs(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    socketFailure("cannot make the socket non-blocking", errno);
  }
}

// Closes the descriptor unless released, for the failure paths of the factories.
class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const noexcept { return fd_; }
  // Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The size must stay below the array's, not equal it: the structure starts zeroed, so the byte
  // after the copied path is its terminator. With a 108-byte sun_path, 107 characters pass and 108
  // throw. An embedded NUL would cut the path short, so it is refused too.
  if (path.empty() || path.size() >= sizeof a.sun_path || path.find('\0') != std::string::npos) {
    throw RangeException("attribute-log socket path \"" + path + "\" is empty or longer than " +
                         std::to_string(sizeof a.sun_path - 1) + " bytes");
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

sockaddr_in tcpAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton() does no name lookup, so a host name such as "localhost" throws here.
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    throw RangeException("attribute-log socket address \"" + address +
                         "\" is not a numeric IPv4 address");
  }
  return a;
}

// Connects a blocking socket; a connect interrupted by a signal completes in the
// background, so its result is waited for.
void connectTo(int fd, const sockaddr* a, socklen_t n, const std::string& where) {
  if (::connect(fd, a, n) == 0) return;
  if (errno != EINTR) socketFailure("cannot connect to " + where, errno);
  // Calling connect() again after EINTR would not give the result of the first attempt. The socket
  // turns writable when that attempt ends, well or badly, and SO_ERROR then tells which. The wait
  // has no timeout.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) socketFailure("cannot connect to " + where, errno);
  }
  int e = 0;
  socklen_t len = sizeof e;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) < 0) e = errno;
  if (e) socketFailure("cannot connect to " + where, e);
}

// Turns off Nagle's algorithm, so that a small frame isn't held back until earlier data is
// acknowledged. The result is ignored, since the connection works without the option.
void noDelayIs(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// The buffered output of a socket endpoint.
class SocketEndpoint::SocketOut : public Out {
 public:
  explicit SocketOut(int fd) noexcept : fd_(fd) {
    // The frames go to the output's own queue; its free bytes count the queued ones.
    baseRoomIs(true);
    // This is the starting limit; outputLimitIs() replaces it.
    frameQueue().limitIs(8 * defaultBufferCapacity);
    frameQueueOpenIs(fd >= 0);
  }
  ~SocketOut() override = default;

  std::size_t pending() const noexcept { return frameQueue().pending(); }

  // Writes as much as the socket takes; true when any byte went out. A failed socket
  // leaves failure() set and the output not ready.
  bool flush() {
    bool progress = false;
    FrameQueue& q = frameQueue();
    // Three things end the loop: an empty queue, a full socket (EAGAIN) and a failure. A partial
    // send removes just the bytes that went out, so the next round or the next call goes on in the
    // middle of a frame.
    while (fd_ >= 0 && failure_.empty() && q.pending() > 0) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which ends the process by default; with it the call returns EPIPE.
      const ssize_t r = ::send(fd_, q.front(), q.pending(), MSG_NOSIGNAL);
      if (r > 0) {
        q.sent(static_cast<std::size_t>(r));
        written_ += static_cast<std::uint64_t>(r);
        progress = true;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // A send that takes nothing without an error is handled as a closed connection, because
      // errno holds no value for it.
      const int e = r < 0 ? errno : EPIPE;
      failure_ = e == EPIPE || e == ECONNRESET ? std::string("connection closed by peer")
                                               : "write failed: " + errnoText(e);
      readyIs(false);
    }
    if (progress) resumeWantedIs(true);
    return progress;
  }

  const std::string& failure() const noexcept { return failure_; }
  // With -1 the queue stops accepting frames and flush() does nothing, which cuts the output off
  // from the socket while others may still hold it.
  void fdIs(int fd) noexcept {
    fd_ = fd;
    frameQueueOpenIs(fd >= 0);
  }
  std::size_t limit() const noexcept { return frameQueue().limit(); }
  void limitIs(std::size_t n) noexcept { frameQueue().limitIs(n); }

  std::uint64_t written_ = 0;

 protected:
  // The frames that the queue does not take by itself: refused, or taken here.
  void handleFrame(const std::uint8_t* frame, std::size_t size) override {
    if (!ready() || fd_ < 0) {
      throw Exception("attribute-log output to " + peer() + ": " +
                      (failure_.empty() ? std::string("connection closed") : failure_) +
                      "; remove the connection's adapters (vekNboAttrLogSaDel)");
    }
    // A frame that reaches the limit exactly is accepted: with a limit of 100 and 60 bytes
    // pending, 40 more pass and 41 throw. The check comes before queueFrame(), so a refused frame
    // leaves nothing in the queue.
    if (pending() + size > limit()) {
      throw RangeException("attribute-log output to " + peer() + ": " + std::to_string(pending()) +
                           " bytes are buffered; a frame of " + std::to_string(size) +
                           " bytes would pass the limit of " + std::to_string(limit()) +
                           "; drive writeBuffered() from the poll loop, or raise outputLimitIs()");
    }
    queueFrame(frame, size);
  }
  // Keep the socket busy without a system call per message.
  void frameQueueFilled() override { flush(); }

 private:
  // The peer's name in error messages.
  std::string peer() const {
    return peerName().empty() ? std::string("peer") : peerName().string();
  }

  // Empty while the socket works. The first write error sets it and nothing here clears it, so a
  // failed output stays failed.
  std::string failure_;
  int fd_;
};

SocketEndpoint::SocketEndpoint(int fd, Ptr<SocketOut> out, Ptr<In> in, unsigned side)
    : Endpoint(std::move(out), std::move(in), side), fd_(fd), inputLimit_(4 * largestFrame) {}

SocketEndpoint::~SocketEndpoint() {
  // The output may outlive the endpoint; it must not write to a reused descriptor.
  socketOut()->fdIs(-1);
  out()->readyIs(false);
  if (fd_ >= 0) ::close(fd_);
}

// Owns the descriptor from the guard on: if a later step throws, the guard closes it. Once the
// endpoint exists its destructor does that, so the guard must let go or the descriptor would be
// closed twice.
Ptr<SocketEndpoint> SocketEndpoint::adopt(int fd, const Name& peer, unsigned side) {
  if (fd < 0) throw RangeException("attribute-log socket: no descriptor");
  FdGuard guard(fd);
  nonBlockingIs(fd);
  Ptr<SocketOut> out(new SocketOut(fd), adoptRef);
  out->peerNameIs(peer);
  Ptr<SocketEndpoint> e(new SocketEndpoint(fd, out, make<In>(), side), adoptRef);
  guard.release();
  return e;
}

Ptr<SocketEndpoint> SocketEndpoint::connectUnix(const std::string& path, const Name& peer) {
  const sockaddr_un a = unixAddress(path);
  FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) socketFailure("cannot make a socket", errno);
  // Connects while the socket is still blocking, so connectTo() returns with the outcome known;
  // adopt() switches the mode afterwards.
  connectTo(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a, path);
  return adopt(fd.release(), peer);
}

Ptr<SocketEndpoint> SocketEndpoint::connectTcp(const std::string& address, std::uint16_t port,
                                               const Name& peer) {
  const sockaddr_in a = tcpAddress(address, port);
  FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) socketFailure("cannot make a socket", errno);
  connectTo(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a,
            address + ":" + std::to_string(port));
  noDelayIs(fd.get());
  return adopt(fd.release(), peer);
}

// The static cast holds because the constructor takes nothing but a SocketOut as the output.
SocketEndpoint::SocketOut* SocketEndpoint::socketOut() const noexcept {
  return static_cast<SocketOut*>(out().ptr());
}

// Queued bytes alone are reason enough to write, even when the base class has nothing more to
// produce.
bool SocketEndpoint::wantsWrite() const {
  return !closed() && (socketOut()->pending() > 0 || Endpoint::wantsWrite());
}

std::size_t SocketEndpoint::bufferedOutBytes() const noexcept { return socketOut()->pending(); }

std::size_t SocketEndpoint::outputLimit() const noexcept { return socketOut()->limit(); }

// Values below largestFrame are raised to it, so 0 means room for one largest frame, and an empty
// queue can take any standard frame.
void SocketEndpoint::outputLimitIs(std::size_t n) noexcept {
  socketOut()->limitIs(std::max(n, largestFrame));
}

// A limit below one frame could stop doRead() before the frame is complete, and the rest of it
// would never be read.
void SocketEndpoint::inputLimitIs(std::size_t n) noexcept {
  inputLimit_ = std::max(n, largestFrame);
}

// This is the back pressure on the peer: at the limit the endpoint stops asking for input until
// buffered bytes have been consumed.
bool SocketEndpoint::wantsRead() const {
  return Endpoint::wantsRead() && in()->bufferedBytes() < inputLimit_;
}

std::uint64_t SocketEndpoint::bytesWritten() const noexcept { return socketOut()->written_; }

// A size of zero or less leaves that buffer as it is. The send size is set first and stays set if
// the receive size then fails.
void SocketEndpoint::socketBuffersIs(int send, int receive) {
  if (fd_ < 0) return;
  if (send > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send, sizeof send) < 0) {
    socketFailure("cannot set the send buffer", errno);
  }
  if (receive > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive) < 0) {
    socketFailure("cannot set the receive buffer", errno);
  }
}

// Appends input until the socket is empty, the input ends or the limit is reached. readDrained_
// becomes true just when the socket had no more to give, so stopping at the limit leaves it false.
// The limit is tested before each recv(), so the buffer may pass it: from one byte below, a full
// chunk of 65536 ends 65535 bytes above.
void SocketEndpoint::doRead() {
  In& in = *this->in();
  readDrained_ = false;
  if (fd_ < 0 || in.endOfInput()) return;
  std::uint8_t chunk[readChunk];
  while (in.bufferedBytes() < inputLimit_) {
    const ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
    if (r > 0) {
      in.bytesAppend(chunk, static_cast<std::size_t>(r));
      bytesRead_ += static_cast<std::uint64_t>(r);
      // A short read took all the socket held; the host's next poll reports the rest,
      // which saves the call that would only find it empty.
      if (static_cast<std::size_t>(r) < sizeof chunk) {
        readDrained_ = true;
        return;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readDrained_ = true;
      return;
    }
    // A return of 0 is the peer's orderly end, and a reset is treated the same way; other errors
    // leave a reason. All of them end the input, and bytes already buffered stay in it.
    if (r < 0 && errno != ECONNRESET) endReasonIs("read failed: " + errnoText(errno));
    in.endOfInputIs(true);
    return;
  }
}

// Closes the endpoint here rather than in flush(), which also runs while a frame is being queued.
bool SocketEndpoint::doWrite() {
  SocketOut& out = *socketOut();
  const bool progress = out.flush();
  if (!out.failure().empty()) closedIs(out.failure());
  return progress;
}

// Safe to repeat, as fd_ is -1 after the first call. The output loses its descriptor before
// close(), because the system may give the same number to another file at once.
void SocketEndpoint::doClose() {
  if (fd_ < 0) return;
  socketOut()->flush();  // what the socket takes now; the rest is dropped
  socketOut()->fdIs(-1);
  ::close(fd_);
  fd_ = -1;
}

// ---- SocketListener ----

SocketListener::SocketListener(int fd, std::uint16_t port, std::string path)
    : fd_(fd), port_(port), path_(std::move(path)) {}

// Removes the socket file, which would otherwise make the next bind() to that path fail. A TCP
// listener has an empty path and skips this.
SocketListener::~SocketListener() {
  ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Ptr<SocketListener> SocketListener::listenUnix(const std::string& path) {
  const sockaddr_un a = unixAddress(path);
  FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) socketFailure("cannot make a socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    // Keeps errno before the message is built, since building it may change the value. The path
    // isn't unlinked here, because after a failed bind() it may belong to another process.
    const int e = errno;
    socketFailure("cannot listen at " + path +
                      (e == EADDRINUSE ? " (the path exists: remove a stale socket first)" : ""),
                  e);
  }
  if (::listen(fd.get(), 16) < 0) {
    // By now bind() has created the file, so it is removed; errno is kept first because unlink()
    // may overwrite it.
    const int e = errno;
    ::unlink(path.c_str());
    socketFailure("cannot listen at " + path, e);
  }
  return Ptr<SocketListener>(new SocketListener(fd.release(), 0, path), adoptRef);
}

Ptr<SocketListener> SocketListener::listenTcp(const std::string& address, std::uint16_t port) {
  sockaddr_in a = tcpAddress(address, port);
  FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) socketFailure("cannot make a socket", errno);
  // Lets the port be bound again while old connections to it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const std::string where = address + ":" + std::to_string(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0 ||
      ::listen(fd.get(), 16) < 0) {
    socketFailure("cannot listen at " + where, errno);
  }
  socklen_t len = sizeof a;
  // With port 0 the system picks a free port, so the number to keep is read back from the socket.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    socketFailure("cannot read the port of " + where, errno);
  }
  return Ptr<SocketListener>(new SocketListener(fd.release(), ntohs(a.sin_port), {}), adoptRef);
}

// Returns null when no connection is waiting, so a caller can loop until null. Interrupted calls
// and connections dropped before they were accepted are skipped.
Ptr<SocketEndpoint> SocketListener::accepted(const Name& peer) {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Unix listeners store port 0, so a nonzero port marks a TCP socket.
      if (port_) noDelayIs(fd);
      return SocketEndpoint::adopt(fd, peer, 1);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Ptr<SocketEndpoint>();
    socketFailure("cannot accept a connection", errno);
  }
}

}  // namespace Vek::NboAttrLog
