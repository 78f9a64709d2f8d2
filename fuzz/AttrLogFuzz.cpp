// Fuzz target of the model's stream adapters on their receiving side.
//
// One entity of each of the thirteen types is mounted at one end of an in-process
// connection (the owned ones as children of their owners). The input is a small program
// that the other end writes as records and markers: each names one of the mounted
// adapters (or another id), an attribute id from the ids the model uses (with their
// negations, the framework records 6 and 135 and the bundles 144 and -144) or any id,
// and a run of items of every kind (bools, u16 and u32 words, ints, doubles, texts,
// entity ids of the mounted adapters or any, text slices). Every record goes through
// the demultiplexer's dispatch into handleAttrDeserialization or handleAttrTransaction.
// Every failure must be a Vek::Exception; afterwards no adapter may be left applying.
#include <Vek/Channel.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

#include "DemuxerDrive.h"
#include "FuzzCheck.h"

namespace {

using Vek::Ptr;
using namespace Vek::NboAttrLog;
using Token = Vek::Connection::Out::TransactToken;
using Sa = Vek::Entity::VekNboAttrLogSa;

constexpr std::uint32_t live = 0x4000000u | 0x100000u;

struct Program {
  const std::uint8_t* p;
  const std::uint8_t* end;
  bool more() const { return p < end; }
  std::uint8_t byte() { return p < end ? *p++ : 0; }
  std::uint32_t word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
    return w;
  }
  std::uint64_t wide() { return (std::uint64_t(word()) << 32) | word(); }
  std::string text() {
    std::string s(byte() % 48, 'x');
    for (char& c : s) c = static_cast<char>(byte());
    return s;
  }
};

const int attributeIds[] = {6, 135, 144, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267};

struct Host {
  std::vector<Ptr<Vek::Entity>> entities;
  std::vector<Ptr<Sa>> adapters;

  template <class E>
  void mount(const Ptr<E>& e, Out& out) {
    Ptr<Sa> sa = e->vekNboAttrLogSaIs(live, 1, Ptr<Out>(&out), nullptr);
    entities.push_back(Ptr<Vek::Entity>(e.ptr()));
    adapters.push_back(sa);
  }
};

void item(Program& in, Out& out, const Host& host) {
  switch (in.byte() % 11) {
    case 0:
      out << static_cast<bool>(in.byte() & 1);
      break;
    case 1:
      out << static_cast<std::uint16_t>(in.byte() | (in.byte() << 8));
      break;
    case 2:
      out << static_cast<unsigned>(in.byte() < 200 ? in.byte() : in.word());
      break;
    case 3:
      out << static_cast<int>(static_cast<std::int8_t>(in.byte()) * 2 + 259 * (in.byte() % 3 - 1));
      break;
    case 4:
      out << static_cast<double>(static_cast<std::int32_t>(in.word())) / 16;
      break;
    case 5:
      out << in.text();
      break;
    case 6: {
      const std::uint8_t b = in.byte();
      const Vek::EntityId id = b < 64    ? 0
                               : b < 224 ? host.adapters[b % host.adapters.size()]->entityId()
                                         : in.wide();
      out << asEntityId(id);
      break;
    }
    case 7:
      out << static_cast<unsigned long long>(in.wide());
      break;
    case 8: {
      TextCursor c{Vek::String8(in.text()), 0};
      out << c;
      break;
    }
    case 9:
      out << in.text().c_str();
      break;
    default:
      out << static_cast<int>(in.word());
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Program prog{data, data + size};
  auto [a, b] = LocalEndpoint::pair("peer", "host");
  Out& writer = *a->out();
  Out& local = *b->out();
  Host host;
  {
    Ptr<Stage::AgentConfig> agent = Stage::agentConfigFactory("agent");
    host.mount(agent, local);
    host.mount(Ptr<Stage::EventConfig>(agent->eventIs("ev", "ag")), local);
    Ptr<Stage::Status> status = Stage::statusFactory("status");
    host.mount(status, local);
    host.mount(Ptr<Stage::StageStatus>(status->stageIs("st")), local);
    host.mount(Ptr<Stage::InstanceStatus>(status->instStatusIs("is")), local);
    Ptr<Stage::ProgressDir> dir = Stage::progressDirFactory("dir");
    host.mount(dir, local);
    host.mount(Ptr<Stage::Progress>(dir->progressIs("pr")), local);
    Ptr<Stage::Log> log = Stage::logFactory("log");
    host.mount(log, local);
    host.mount(Ptr<Stage::InstanceLog>(log->instanceLogIs("il")), local);
    host.mount(Stage::configFactory("config"), local);
    host.mount(Stage::stageGlobalConfigFactory("global"), local);
    host.mount(Stage::fatalErrorFactory("fatal"), local);
    host.mount(Stage::fatalErrorGlobalConfigFactory("fatalGlobal"), local);
  }
  for (unsigned records = 0; prog.more() && records < 256; ++records) {
    const std::uint8_t op = prog.byte();
    const std::uint8_t target = prog.byte();
    const Vek::EntityId eid =
        target < 240 ? host.adapters[target % host.adapters.size()]->entityId() : prog.wide();
    const std::uint8_t which = prog.byte();
    int id =
        which < 208 ? attributeIds[which % std::size(attributeIds)] : static_cast<int>(prog.word());
    if ((which & 0x10) && id != INT32_MIN) id = -id;
    try {
      if (op % 8 == 0) {
        writer.sendTransactionMarker(eid, id, prog.byte() % 3, prog.byte());
      } else {
        writer.nextHeaderIs(MsgHeader{eid, id, true, 0, op % 5 == 0 ? 151u : 0u, false});
        writer << Token::begin;
        for (unsigned n = prog.byte() % 8; n > 0; --n) item(prog, writer, host);
        writer << Token::end;
      }
    } catch (const Vek::Exception&) {
      // A record too long for one message: it was not sent.
    }
    StageFuzz::dispatchAll(*b->demuxer());
    for (const Ptr<Sa>& sa : host.adapters) FUZZ_CHECK(!sa->flag(0x10));
  }
  a->close();
  for (std::size_t calls = 0; !b->closed(); ++calls) {
    FUZZ_CHECK(calls < 4);
    try {
      b->readAvailable();
    } catch (const Vek::Exception&) {
    }
  }
  return 0;
}
