// A small hosting program: creates a configuration entity, follows its changes with a
// reactor and shows that setting an unchanged value tells nobody; then records a
// non-fatal error in the restart log and replays it as after a restart.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <Stage/FatalError.h>
#include <Stage/PersistentRestartLog.h>
#include <Stage/Stage.h>
#include <Vek/Log.h>

namespace {

// Prints every change of a Stage::Config it is bound to.
class Printer : public Stage::Config::Notifiee {
 public:
  void onStageClass() override { show("stageClass", notifier()->stageClass()); }
  void onApplication() override { show("application", notifier()->application()); }
  void onGlobalStageCompletionTimeout() override {
    std::cout << "  globalStageCompletionTimeout = "
              << notifier()->globalStageCompletionTimeout() << "\n";
  }
  void onResetMode() override {
    std::cout << "  resetMode = " << notifier()->resetMode() << "\n";
  }

 private:
  static void show(const char* attr, const Vek::String8& value) {
    std::cout << "  " << attr << " = \"" << value << "\"\n";
  }
};

}  // namespace

int main() {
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
