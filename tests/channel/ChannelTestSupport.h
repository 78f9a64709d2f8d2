// Connected endpoints of every transport for the channel's tests, and a handler that
// collects what arrives.
#pragma once

#include <Vek/NboAttrLog.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <VekTest/RecordingOut.h>

#include "Transports.h"

namespace ChannelTest {

using Vek::Ptr;
using Vek::NboAttrLog::Endpoint;
using Vek::NboAttrLog::LocalEndpoint;
using Vek::NboAttrLog::SocketEndpoint;
using Vek::NboAttrLog::SocketListener;

using StageTest::Transport;

// A scratch folder of the channel's tests.
class TempDir : public StageTest::TempDir {
 public:
  TempDir() : StageTest::TempDir("vekchannel") {}
};

// Both ends of one connection: `a` sends, `b` receives.
struct Link {
  Ptr<Endpoint> a;
  Ptr<Endpoint> b;
};

// Waits until the listener has a peer, for at most 5 s.
inline Ptr<SocketEndpoint> acceptOne(SocketListener& l, const Vek::Name& peer) {
  pollfd p{l.fd(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("no peer connected");
  return l.accepted(peer);
}

// The two ends of a socket pair: the first as peer "b", the second as peer "a".
inline std::pair<Ptr<SocketEndpoint>, Ptr<SocketEndpoint>> socketEndpoints() {
  auto [a, b] = StageTest::socketPair();
  return {SocketEndpoint::adopt(a, "b"), SocketEndpoint::adopt(b, "a", 1)};
}

inline Link connected(Transport t, const TempDir& dir) {
  switch (t) {
    case Transport::local: {
      auto [a, b] = LocalEndpoint::pair("a", "b");
      return {a, b};
    }
    case Transport::socketpair: {
      auto [a, b] = socketEndpoints();
      return {a, b};
    }
    case Transport::unixSocket: {
      const std::string path = dir.path() + "/s";
      Ptr<SocketListener> l = SocketListener::listenUnix(path);
      Ptr<Endpoint> a = SocketEndpoint::connectUnix(path, "b");
      return {a, acceptOne(*l, "a")};
    }
    case Transport::tcp: {
      Ptr<SocketListener> l = SocketListener::listenTcp("127.0.0.1");
      Ptr<Endpoint> a = SocketEndpoint::connectTcp("127.0.0.1", l->port(), "b");
      return {a, acceptOne(*l, "a")};
    }
  }
  return {};
}

// A suite over every transport, with a connected link.
class LinkTest : public ::testing::TestWithParam<Transport> {
 protected:
  TempDir dir;
  Link link = connected(GetParam(), dir);
};

inline auto everyTransport() {
  return ::testing::Values(Transport::local, Transport::socketpair, Transport::unixSocket,
                           Transport::tcp);
}

// A demultiplexer stand-in: keeps every message that arrives as item texts, and counts
// the resumes.
struct Collector : Endpoint::Handler {
  explicit Collector(Endpoint& e) : endpoint(e) { e.handlerIs(this); }
  ~Collector() { endpoint.handlerIs(nullptr); }

  void dispatchAvailable() override {
    while (endpoint.in()->nextMessage()) messages.push_back(VekTest::recordedTexts(*endpoint.in()));
  }
  void flowsResume() override {
    ++resumes;
    if (onResume) onResume();
  }

  Endpoint& endpoint;
  std::vector<std::vector<std::string>> messages;
  int resumes = 0;
  std::function<void()> onResume;
};

// Waits (at most 5 s) until b's socket holds every byte that a has written; at once
// for endpoints without a socket.
inline void waitArrived(const Link& l) {
  const auto* a = dynamic_cast<const SocketEndpoint*>(l.a.ptr());
  if (!a) return;
  const Endpoint& e = *l.b;
  const std::size_t bytes = a->bytesWritten();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = 0;
  while (::ioctl(e.fd(), FIONREAD, &n) == 0 && static_cast<std::size_t>(n) < bytes &&
         std::chrono::steady_clock::now() < until) {
    ::usleep(1000);
  }
}

// Moves bytes from a to b until `done` holds or 5 s have passed; false on timeout.
// A failure of the receiving dispatch goes to `failed`, or out of the call.
inline bool pump(const Link& l, const std::function<bool()>& done,
                 const std::function<void(const Vek::Exception&)>& failed = {}) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    l.a->writeBuffered();
    if (l.b->fd() >= 0) {
      pollfd p{l.b->fd(), POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    try {
      l.b->readAvailable();
    } catch (const Vek::Exception& e) {
      if (!failed) throw;
      failed(e);
    }
  }
  return true;
}

}  // namespace ChannelTest
