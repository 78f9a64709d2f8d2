// <Stage/Stage.h> alone is enough to use what its declarations hand out: this file
// includes nothing else of the library.
#include <Stage/Stage.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

namespace {

TEST(UmbrellaHeader, DeclaresWhatItsTypesHandOut) {
  auto config = Stage::configFactory(Vek::Name("umbrella"));
  config->stageClassIs(Vek::String8("boot"));

  // A generic wrapper from the type's descriptor.
  Vek::Ptr<Vek::GenericIf> w = Stage::Config::_fwkType()->genericIf_(config.ptr(), true);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->type(), Stage::Config::_fwkType());
  EXPECT_TRUE(w->isConst());
  EXPECT_EQ(w->voidPtrIs(Stage::Config::_fwkType()), config.ptr());

  // The activity a reactor delivers through, and the stream-adapter base.
  auto activity = Vek::make<Vek::ActivitySm>(Vek::make<Vek::ActivityConfig>());
  EXPECT_FALSE(activity->deferring());
  static_assert(std::is_base_of_v<Vek::StreamAdapter, Vek::Entity::VekNboAttrLogSa>);

  // The log and trace sinks.
  Vek::LogSink previousLog = Vek::logSinkIs([](const Vek::LogRecord&) {});
  Vek::TraceSink previousTrace = Vek::traceSinkIs([](const Vek::TraceRecord&) {});
  Vek::logSinkIs(std::move(previousLog));
  Vek::traceSinkIs(std::move(previousTrace));
}

}  // namespace
