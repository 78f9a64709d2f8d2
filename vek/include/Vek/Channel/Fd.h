// Blocking frame transport over a file descriptor (a socket or a pipe), for tools and
// simple peers; an event loop uses SocketEndpoint (Socket.h) instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Vek/Channel/In.h>
#include <Vek/Channel/Out.h>

namespace Vek::NboAttrLog {

// An output that writes frames to a file descriptor (a socket or a pipe), blocking
// until each is written whole. A peer that has gone away clears the ready flag and
// throws Vek::Exception; for sockets no SIGPIPE is raised.
class VEK_EXPORT FdOut : public Out {
 public:
  explicit FdOut(int fd, bool closeOnDestroy = false);
  ~FdOut() override;

  int fd() const noexcept { return fd_; }

 protected:
  void handleFrame(const std::uint8_t* frame, std::size_t size) override;

 private:
  int fd_;
  bool close_;
  bool isSocket_ = true;
};

// An input that reads frames from a file descriptor. nextMessage() blocks on a
// blocking descriptor until a whole message or the end comes; on a non-blocking one it
// returns false when no whole message is there yet.
class VEK_EXPORT FdIn : public In {
 public:
  explicit FdIn(int fd, bool closeOnDestroy = false);
  ~FdIn() override;

  int fd() const noexcept { return fd_; }

 protected:
  bool fetchBytes() override;

 private:
  std::vector<std::uint8_t> chunk_;
  int fd_;
  bool close_;
};

// Both directions of a connection on one descriptor: an FdOut whose reverse log is an
// FdIn. The descriptor stays the caller's.
VEK_EXPORT Ptr<Out> fdConnectionFactory(int fd, const Name& peer);

}  // namespace Vek::NboAttrLog
