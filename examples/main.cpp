// A small hosting program. First the library's main job: a host process mounts a
// configuration entity on a connection to a peer process (a socketpair), makes a few
// changes, and the peer prints what arrives. Then, in one process: a reactor follows a
// configuration's changes and an unchanged value tells nobody; a non-fatal error is
// recorded in the restart log and replayed as after a restart.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Stage/FatalError.h>
#include <Stage/PersistentRestartLog.h>
#include <Stage/Stage.h>
#include <Vek/Channel/Demuxer.h>
#include <Vek/Log.h>
#include <Vek/NboAttrLog.h>

namespace {

// Prints every change of a Stage::Config it is bound to.
class Printer : public Stage::Config::Notifiee {
 public:
  void onStageClass() override { show("stageClass", notifier()->stageClass()); }
  void onApplication() override { show("application", notifier()->application()); }
  void onGlobalStageCompletionTimeout() override {
    std::cout << "  globalStageCompletionTimeout = " << notifier()->globalStageCompletionTimeout()
              << "\n";
  }
  void onResetMode() override { std::cout << "  resetMode = " << notifier()->resetMode() << "\n"; }

 private:
  static void show(const char* attr, const Vek::String8& value) {
    std::cout << "  " << attr << " = \"" << value << "\"\n";
  }
};

using Vek::NboAttrLog::SocketEndpoint;

// Output allowed, flow-controlled: the stream adapter's mode on a connection to a peer.
constexpr auto kLive = Vek::StreamAdapter::outputFlag | Vek::StreamAdapter::flowControlledFlag;

// Runs one round of the host's event loop on the endpoint: writes what is buffered,
// waits a little for input, reads and dispatches it.
void drive(SocketEndpoint& e, int waitMs) {
  e.writeBuffered();
  pollfd p{e.fd(), static_cast<short>(POLLIN | (e.wantsWrite() ? POLLOUT : 0)), 0};
  ::poll(&p, 1, waitMs);
  try {
    e.readAvailable();
  } catch (const Vek::Exception& x) {
    std::cout << "peer: a message failed: " << x.what() << "\n";
  }
}

// The host: announces its configuration to the peer, changes it, closes.
int host(int fd) {
  Vek::Ptr<SocketEndpoint> e = SocketEndpoint::adopt(fd, "peer");
  Vek::Ptr<Stage::Config> config = Stage::configFactory("bootConfig");
  Vek::Ptr<Vek::Entity::VekNboAttrLogSa> sa =
      config->vekNboAttrLogSaIs(kLive, 0, e->out(), nullptr);
  sa->doSerializeOrphan();
  for (int i = 0; i < 20; ++i) drive(*e, 5);  // the peer mounts it and adds its reactor
  config->stageClassIs("boot");
  config->applicationIs("agentd");
  config->globalStageCompletionTimeoutIs(30.0);
  config->resetModeIs(Stage::FatalError::resetAll);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (e->bufferedOutBytes() > 0 && std::chrono::steady_clock::now() < until) drive(*e, 10);
  config->vekNboAttrLogSaDel(e->out());
  e->close();
  return 0;
}

// The peer: mirrors what the host announces and prints each change as it arrives.
struct Peer : Vek::NboAttrLog::Endpoint::Notifiee {
  void onRootEntity(const Vek::Ptr<Vek::Entity>& e) override {
    std::cout << "peer: " << e->fwkType()->name() << " " << e->name() << " announced" << std::endl;
    if (auto config = Vek::ptr_cast<Stage::Config>(e)) {
      printer = Vek::make<Printer>();
      printer->isRegisteredNotifieeIs(true);
      printer->notifierIs(config);
    }
  }
  Vek::Ptr<Printer> printer;
};

int peer(int fd) {
  Vek::Ptr<SocketEndpoint> e = SocketEndpoint::adopt(fd, "host");
  Peer p;
  e->notifieeIs(&p);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!e->closed() && std::chrono::steady_clock::now() < until) drive(*e, 10);
  e->notifieeIs(nullptr);
  // Records that no adapter applies are counted and set aside.
  if (const std::uint64_t n = e->demuxer()->unhandledRecords()) {
    std::cout << "peer: " << n << " records arrived that no adapter applies\n";
  }
  std::cout << "peer: " << e->closeReason() << "\n";
  return 0;
}

// Forks the peer, runs the host, waits for the peer.
int replicate() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
  std::cout.flush();
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(sv[0]);
    const int rc = peer(sv[1]);
    std::cout.flush();
    ::_exit(rc);
  }
  ::close(sv[1]);
  std::cout << "host: changing bootConfig on the connection" << std::endl;
  const int rc = host(sv[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

}  // namespace

int main() {
  std::cout << "replication between two processes:\n";
  if (replicate() != 0) {
    std::cout << "replication failed\n";
    return 1;
  }

  std::cout << "in one process:\n";
  Vek::Ptr<Stage::Config> config = Stage::configFactory("bootConfig");

  auto printer = Vek::make<Printer>();
  printer->isRegisteredNotifieeIs(true);
  printer->notifierIs(config);

  std::cout << "changing " << config->name() << ":\n";
  config->stageClassIs("boot");
  config->applicationIs("agentd");
  config->globalStageCompletionTimeoutIs(30.0);
  config->resetModeIs(Stage::FatalError::resetAll);

  std::cout << "setting the same values again (silent):\n";
  config->stageClassIs("boot");
  config->globalStageCompletionTimeoutIs(30.0);
  config->resetModeIs(Stage::FatalError::resetAll);

  // The restart log, in a directory of its own rather than the persistent file system.
  const auto dir = std::filesystem::temp_directory_path() / "stage_example_restart_log";
  setenv("PERSISTENT_LOG_DIR", dir.c_str(), 1);
  const std::string logDir(Stage::persistentRestartLogPath().view());
  std::filesystem::create_directories(logDir);
  std::cout << "restart log in " << logDir << "\n";
  Stage::persistentRestartLog("agentd", "lost contact with the sensor");

  // Show the system-log messages here instead of sending them to syslog.
  Vek::logSinkIs([](const Vek::LogRecord& r) {
    std::cout << "  " << r.handle.name() << ": " << r.text << "\n";
  });
  std::cout << "after the restart:\n";
  Vek::Ptr<Stage::PersistentRestartLogSm> replay = Stage::persistentRestartLogSmFactory();
  Vek::logSinkIs(nullptr);
  std::filesystem::remove_all(dir);

  std::cout << "done\n";
  return 0;
}
