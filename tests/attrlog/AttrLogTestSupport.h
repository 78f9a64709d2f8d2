// A connection for the stream-adapter tests: a recording output, its input and the
// demultiplexer, and helpers that mount an entity's adapter on it.
#pragma once

#include <string>
#include <vector>

#include <Vek/Channel/Demuxer.h>
#include <Vek/NboAttrLog.h>

#include <Stage/AttrLog/AgentConfig.h>
#include <Stage/AttrLog/Config.h>
#include <Stage/AttrLog/EventConfig.h>
#include <Stage/AttrLog/FatalError.h>
#include <Stage/AttrLog/FatalErrorGlobalConfig.h>
#include <Stage/AttrLog/InstanceLog.h>
#include <Stage/AttrLog/InstanceStatus.h>
#include <Stage/AttrLog/Log.h>
#include <Stage/AttrLog/Progress.h>
#include <Stage/AttrLog/ProgressDir.h>
#include <Stage/AttrLog/StageGlobalConfig.h>
#include <Stage/AttrLog/StageStatus.h>
#include <Stage/AttrLog/Status.h>
#include <Stage/FatalError.h>
#include <Stage/Stage.h>

#include <VekTest/OutputConnection.h>
#include <VekTest/RecordingOut.h>

namespace AttrLogTest {

using Vek::Ptr;
using VekTest::Flags;
using VekTest::immediate;
using VekTest::live;
using VekTest::OutputConnection;

struct Connection : OutputConnection<VekTest::RecordingOut> {
  std::vector<std::string> items() const { return out->itemTexts(); }
  void forget() { out->recordDelAll(); }
};

// The items with every "{E," replaced by "{<id>,".
inline std::vector<std::string> withId(std::vector<std::string> items, Vek::EntityId id) {
  for (std::string& s : items) {
    if (auto at = s.find("{E,"); at != std::string::npos) s.replace(at + 1, 1, std::to_string(id));
  }
  return items;
}

// The four items of a message with one value.
inline std::vector<std::string> message(std::string header, std::string value) {
  return {"header " + std::move(header), "token 1", std::move(value), "token 3"};
}

}  // namespace AttrLogTest
