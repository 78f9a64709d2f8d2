/*
 * Carries the attribute log over a file descriptor. The output pushes each frame out whole,
 * waiting when the descriptor is full, while the input takes one chunk per call and hands it to
 * the base class. Both record the end of the stream in base-class state, ready on one side and
 * endOfInput on the other, and later calls check that first.
 */
#include <Vek/Channel/Fd.h>

#include <cerrno>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Codec.h"

namespace Vek::NboAttrLog {

using namespace detail;

namespace {

// Frames of at most this many bytes are read from a descriptor at a time.
constexpr std::size_t readChunk = 65536;

}  // namespace

FdOut::FdOut(int fd, bool closeOnDestroy) : fd_(fd), close_(closeOnDestroy) {}

FdOut::~FdOut() {
  if (close_) ::close(fd_);
}

void FdOut::handleFrame(const std::uint8_t* frame, std::size_t size) {
  const std::string peer = peerName().empty() ? std::string("peer") : peerName().string();
  if (!ready()) throw Exception("attribute-log output to " + peer + ": connection closed");
  std::size_t done = 0;
  while (done < size) {
    ssize_t r;
    if (isSocket_) {
      r = ::send(fd_, frame + done, size - done, MSG_NOSIGNAL);
      // A pipe or file fails the first send with ENOTSOCK; the same bytes are then retried with
      // write, as for later frames.
      if (r < 0 && errno == ENOTSOCK) {
        isSocket_ = false;
        continue;
      }
    } else {
      r = ::write(fd_, frame + done, size - done);
    }
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    const int e = r < 0 ? errno : EPIPE;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Waits without a timeout, since returning after a partial write would leave the peer with a
      // cut-off frame.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    readyIs(false);
    if (e == EPIPE || e == ECONNRESET) {
      throw Exception("attribute-log output to " + peer + ": connection closed by peer");
    }
    throw Exception("attribute-log output to " + peer + ": write failed: " + errnoText(e));
  }
}

FdIn::FdIn(int fd, bool closeOnDestroy) : fd_(fd), close_(closeOnDestroy) {}

FdIn::~FdIn() {
  if (close_) ::close(fd_);
}

bool FdIn::fetchBytes() {
  if (endOfInput()) return false;
  if (chunk_.empty()) chunk_.resize(readChunk);
  for (;;) {
    const ssize_t r = ::read(fd_, chunk_.data(), chunk_.size());
    if (r > 0) {
      bytesAppend(chunk_.data(), static_cast<std::size_t>(r));
      return true;
    }
    // A reset counts as an ordinary end. False also means no data yet, so endOfInput tells the two
    // apart.
    if (r == 0 || errno == ECONNRESET) {
      endOfInputIs(true);
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    // Saved first because endOfInputIs may change errno.
    const int e = errno;
    endOfInputIs(true);
    throw Exception("attribute-log input: read failed: " + errnoText(e));
  }
}

Ptr<Out> fdConnectionFactory(int fd, const Name& peer) {
  Ptr<FdOut> out = make<FdOut>(fd);
  out->peerNameIs(peer);
  out->reverseLogIs(make<FdIn>(fd));
  return out;
}

}  // namespace Vek::NboAttrLog
