// A connection whose output runs out of room after a set number of messages, and a
// one-line summary of every message written, for the resynchronisation and resume tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <Vek/Channel/Demuxer.h>
#include <Vek/NboAttrLog.h>

#include <VekTest/RecordingOut.h>

#include "AttrLogTestSupport.h"

namespace AttrLogTest {

// A recording output with room for a set number of further messages.
class MeteredOut : public VekTest::RecordingOut {
 public:
  // Room for n more messages; none: room without end.
  void roomForIs(std::size_t n) {
    budget_ = n;
    freeBytesIs(n ? defaultBufferCapacity : 0);
  }
  void roomWithoutEnd() {
    budget_ = 0;
    freeBytesIs(defaultBufferCapacity);
  }

 protected:
  void handleFrame(const std::uint8_t* frame, std::size_t size) override {
    RecordingOut::handleFrame(frame, size);
    if (budget_ && --budget_ == 0) freeBytesIs(0);
  }

 private:
  std::size_t budget_ = 0;
};

struct MeteredConnection : OutputConnection<MeteredOut> {
  // The adapter's flow, made from start.
  template <class A>
  Ptr<typename A::FlowOut> flow(A& sa, Vek::AttributeId start = 0) {
    demux->createFlowOut(Ptr<Vek::Entity::VekNboAttrLogSa>(&sa), {}, false, start);
    return sa.flowOut();
  }

  // Each message in one line: "begin 262", "end 262", "abort 262" for a marker, else the
  // attribute id and the message's first value ("262 string \"a\"", "-262 string \"a\"").
  std::vector<std::string> summary() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < out->messages(); ++i) {
      const std::vector<std::string> t = out->messageTexts(i);
      const std::string& h = t.at(0);  // "header {eid, id, ...}"
      const auto a = h.find(", ") + 2;
      const std::string id = h.substr(a, h.find(',', a) - a);
      if (t.at(1) == "token 2") {
        static const char* const types[] = {"begin ", "abort ", "end "};
        lines.push_back(types[std::stoi(t.at(2).substr(4))] + id);
      } else {
        lines.push_back(id + " " + t.at(2));
      }
    }
    return lines;
  }
  void forget() { out->recordDelAll(); }
};

}  // namespace AttrLogTest
