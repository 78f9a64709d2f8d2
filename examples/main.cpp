// A small hosting program: creates a configuration entity, follows its changes with a
// reactor and shows that setting an unchanged value tells nobody.
#include <iostream>

#include <Stage/FatalError.h>
#include <Stage/Stage.h>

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

  std::cout << "done\n";
  return 0;
}
