// Drives the generic wrappers of every entity, value and enum type of the model with
// operations chosen by the input: operation and attribute ids, indexes, values and
// argument lists of any type, object references in text, iteration. Any outcome is
// allowed but a crash, a sanitizer report or an exception that is not the framework's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <Stage/FatalError.h>
#include <Stage/Stage.h>
#include <Vek/Exception.h>
#include <Vek/GenericIf.h>
#include <Vek/Registry.h>

namespace {

using Vek::GenericIf;
using Vek::Ptr;

// Once the data is used up, byte() and word() give zero and text() gives an empty string, so
// callers need no length checks.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool more() const { return p_ < end_; }
  std::uint8_t byte() { return more() ? *p_++ : 0; }
  std::uint32_t word() {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
    return w;
  }
  // The length byte is taken modulo 24, so a text has at most 23 characters: a length byte of 25
  // takes one. It ends early with the data instead of being padded with zeros.
  std::string text() {
    std::string out;
    for (std::size_t n = byte() % 24; n && more(); --n) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// The entities are linked while they are built, so that operations can meet filled attributes: the
// stage needs the event, and the instance needs the stage. The caller keeps the result in a local
// declared before the wrappers, so these references are released last.
std::vector<Ptr<Vek::Entity>> entities() {
  auto agent = Stage::agentConfigFactory("agent");
  auto event = agent->eventIs("boot", "agentA");
  auto status = Stage::statusFactory("status");
  auto stage = status->stageIs("s1");
  stage->eventIs(event);
  auto inst = status->instStatusIs("i1");
  inst->activeStageIs(stage);
  auto dir = Stage::progressDirFactory("pd");
  auto progress = dir->progressIs("p1");
  progress->stageIs("a", true);
  auto log = Stage::logFactory("log");
  auto il = log->instanceLogIs("il");
  il->logEnq(Stage::LogEntry(1.0, "x"));
  auto config = Stage::configFactory("config");
  config->enabledIs("e", true);
  return {agent,
          event,
          status,
          stage,
          inst,
          dir,
          progress,
          log,
          il,
          config,
          Stage::stageGlobalConfigFactory("g"),
          Stage::fatalErrorFactory("f"),
          Stage::fatalErrorGlobalConfigFactory("fg")};
}

Ptr<GenericIf> argument(Input& in, const std::vector<Ptr<GenericIf>>& pool, int depth = 0) {
  switch (in.byte() % 8) {
    case 0:
      return nullptr;
    case 1: {
      bool b = in.byte() & 1;
      return Vek::Builtin<bool>::_fwkType()->genericIf(&b, false);
    }
    case 2: {
      unsigned int u = in.word();
      return Vek::Builtin<unsigned int>::_fwkType()->genericIf(&u, false);
    }
    case 3: {
      // The word is read as signed and divided by 16, which gives negative and fractional numbers
      // but never NaN or infinity: 0xFFFFFFF8 becomes -8 / 16 = -0.5.
      double d = static_cast<double>(static_cast<std::int32_t>(in.word())) / 16.0;
      return Vek::Builtin<double>::_fwkType()->genericIf(&d, false);
    }
    case 4: {
      Vek::String8 s(in.text());
      return Vek::Builtin<Vek::String8>::_fwkType()->genericIf(&s, false);
    }
    case 5: {
      Vek::Name n(in.text());
      return Vek::Name::_fwkType()->genericIf(&n, false);
    }
    case 6: {
      GenericIf::List list;
      // Lists hold at most three elements and are filled only at depths 0 to 2. A list made at
      // depth 3 stays empty, which ends the recursion whatever the input says.
      if (depth < 3) {
        for (int n = in.byte() % 4; n > 0; --n) list.enq(argument(in, pool, depth + 1));
      }
      return GenericIf::List_::genericIfIs(std::move(list));
    }
    default:
      // The wrapper itself is passed, not a copy, so an object can become an argument of its own
      // operation.
      return pool.empty() ? nullptr : pool[in.byte() % pool.size()];
  }
}

const Vek::AttributeId ids[] = {0,   1,   2,   3,   4,   5,   6,   11,  154, 257, 258,
                                259, 260, 261, 262, 263, 264, 265, 266, 267, 268};
const GenericIf::OpId ops[] = {0,     1,     2,     3,     0x80,  0x81,  0x82,  0x83, 0x84,
                               0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0xff, 7};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const auto all = entities();
  std::vector<Ptr<GenericIf>> wrappers;
  for (const auto& e : all) wrappers.push_back(Vek::VekType::genericIf(e.ptr(), false));
  // The value and enum types, through their descriptors' default values.
  for (const Vek::VekType* t :
       {Stage::LogEntry::_fwkType(), Stage::StageInfo::_fwkType(), Stage::StageInstance::_fwkType(),
        static_cast<Vek::VekType*>(Stage::FatalErrorConstants::_fwkType()),
        Stage::FatalError::_fwkType_ResetMode(),
        Stage::FatalErrorGlobalConfig::_fwkType_Action()}) {
    wrappers.push_back(t->genericIf(static_cast<const void*>(nullptr), false));
  }
  // Each step takes at least one byte and adds at most one wrapper, so both the run and the pool
  // stay bounded.
  for (int step = 0; step < 64 && in.more(); ++step) {
    const std::uint8_t what = in.byte();
    const Ptr<GenericIf>& w = wrappers[in.byte() % wrappers.size()];
    // The try block sits inside the loop, so a refusal ends only this step and later steps go on
    // with whatever state the objects have reached. An exception of another type leaves the
    // function and fails the run.
    try {
      switch (what % 6) {
        case 0:
        case 1:
        case 2: {
          GenericIf::AttributeOp op{ids[in.byte() % std::size(ids)],
                                    ops[in.byte() % std::size(ops)]};
          // About half of the operations swap the table's id for a full 32-bit word, to reach ids
          // the table lacks.
          if (in.byte() & 1) op.attrId = static_cast<Vek::AttributeId>(in.word());
          // Two separate statements fix the order in which index and value consume input. As
          // nested call arguments their order would be unspecified, and a saved input could replay
          // differently.
          Ptr<GenericIf> index = argument(in, wrappers);
          Ptr<GenericIf> value = argument(in, wrappers);
          Ptr<GenericIf> result = w->attributeOp(op, index, value);
          // A quarter of the new results join the pool, where later steps can operate on them or
          // pass them on. The push may reallocate the vector and leave w dangling, so w must not
          // be used after it in this step.
          if (result && result != w && (in.byte() & 3) == 0) wrappers.push_back(result);
          break;
        }
        case 3: {
          const Vek::AttributeId id = ids[in.byte() % std::size(ids)];
          int n = 0;
          // The walk stops after 16 items, however many the attribute holds.
          for (auto it = w->attributeIteratorConst(id); w->attributeIterator_nonNull(it) && n < 16;
               w->attributeIterator_iterInc(it), ++n) {
            w->attributeIterator_iterKey(it);
            if (in.byte() & 1) w->attributeIterator_iterObj(it);
          }
          break;
        }
        case 4:
          w->attributeId(Vek::String8(in.text()));
          break;
        default:
          w->type()->genericIf(Vek::String8(in.text()), (in.byte() & 1) != 0);
          break;
      }
    } catch (const Vek::Exception&) {
      // Refusals are the framework's exceptions.
    }
  }
  return 0;
}
