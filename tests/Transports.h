// The transports that the connection tests run over, a connected socket pair, and a
// scratch folder for the sockets that have a path.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <poll.h>
#include <sys/socket.h>

namespace StageTest {

enum class Transport { local, socketpair, unixSocket, tcp };

inline std::string transportName(Transport t) {
  static constexpr const char* names[] = {"LocalPair", "Socketpair", "UnixSocket", "TcpLoopback"};
  return names[static_cast<int>(t)];
}

// The transports with a socket.
inline auto socketTransports() {
  return ::testing::Values(Transport::socketpair, Transport::unixSocket, Transport::tcp);
}

// The name generator of a suite parameterised by transport.
inline std::string transportParamName(const ::testing::TestParamInfo<Transport>& p) {
  return transportName(p.param);
}

// A connected stream socket pair.
inline std::pair<int, int> socketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
  return {sv[0], sv[1]};
}

// n bytes from a socket, fewer when it has no more for a while.
inline std::string receivedBytes(int fd, std::size_t n) {
  std::string got;
  char chunk[4096];
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    const ssize_t r = ::recv(fd, chunk, std::min(sizeof chunk, n - got.size()), 0);
    if (r <= 0) break;
    got.append(chunk, static_cast<std::size_t>(r));
  }
  return got;
}

// A temporary folder of its own, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string t = ::testing::TempDir() + prefix + ".XXXXXX";
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace StageTest
