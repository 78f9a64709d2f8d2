// Fuzz target for the generic interface: random operation requests (attribute ids,
// operation ids, indexes, values and argument lists) on entity, builtin and list
// wrappers, iterators kept across changes, construction from lists and texts, deferred
// reports and wrapper lifecycles, driven by the test entity of the vek tests.
//
// Every failure must be a Vek exception; a refused attribute operation changes nothing
// in the entity; a pending count never wraps. Lists that share inner lists at every level
// must build, check and print in time (the target runs with a timeout).
#include "GenericIfTestSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "FuzzCheck.h"

namespace {

using gitest::Thing;
using gitest::ThingGenericIf;
using Vek::AttributeId;
using Vek::GenericIf;
using Vek::Ptr;
using Vek::String8;
using Op = GenericIf::AttributeOp;

// attrId() draws from this table seven times out of eight and takes an arbitrary id otherwise, so
// known and negative ids come up often without shutting out the rest.
constexpr AttributeId attrIds[] = {0, 1, 2, 3, 5, 6, 154, 257, 258, 259, 260, 261, -1, -2};
constexpr Op::OpId opIds[] = {0,    1,    2,     3,     4,     0x7f,  0x80,  0x81,  0x82,  0x83,
                              0x84, 0xff, 0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107};

// One instance is shared by the wrappers the session creates in its constructor. It checks each
// report as it arrives, whether it comes at once or through a later deliver().
struct Client : GenericIf::Client {
  std::size_t reports = 0;
  void onAttribute(GenericIf&, AttributeId id) override {
    // Requests may carry zero or negative ids, but a report must name a positive one.
    FUZZ_CHECK(id > 0);
    ++reports;
  }
  void onAttribute(GenericIf& source, AttributeId id, const Ptr<const GenericIf>& key) override {
    // A keyed report must bring a key, and that key must be const exactly when the reporting
    // wrapper is.
    FUZZ_CHECK(id > 0 && key && key->isConst() == source.isConst());
    (void)key->strRep();
    ++reports;
  }
};

// What a refused operation must leave as it was.
struct ThingState {
  double level;
  // The two collections are compared by their modification counts, not by their contents.
  std::uint32_t flagModifications;
  std::uint32_t logModifications;
  bool nondestructing;

  explicit ThingState(const Thing& t)
      : level(t.level()),
        flagModifications(t.flag().modifications()),
        logModifications(t.log().modifications()),
        nondestructing(t.isNondestructing()) {}
  bool operator==(const ThingState& o) const {
    // The bytes are compared instead of the values: a NaN then equals itself, and a change from
    // 0.0 to -0.0 counts as a change.
    return std::memcmp(&level, &o.level, sizeof level) == 0 &&
           flagModifications == o.flagModifications && logModifications == o.logModifications &&
           nondestructing == o.nondestructing;
  }
};

// One run over one input. The steps work together through pool_: most results go into it through
// keep(), and later steps draw their targets, indexes, values and list elements from it, so
// objects built early meet operations chosen much later.
class Session {
 public:
  explicit Session(FuzzedDataProvider& in) : in_(in) {
    things_.push_back(gitest::thingFactory("a"));
    things_.push_back(gitest::thingFactory("b"));
    // "a" and "dir" also stand among the texts of fromText(), which gives those texts registered
    // objects of two different types to name. The second thing is not registered.
    Vek::objectRefIs("a", things_[0]);
    Vek::objectRefIs("dir", Vek::dirFactory("dir"));
    client_ = Vek::make<Client>();
    activity_ = Vek::make<Vek::ActivitySm>();
    // Two things, each with a plain and a const wrapper, make four wrappers that share one client
    // and one activity. With the seven arguments below, the pool starts at 11 of its 24 places.
    for (const Ptr<Thing>& t : things_) {
      for (bool isConst : {false, true}) {
        Ptr<GenericIf> w = Vek::VekType::genericIf(t.ptr(), isConst);
        w->clientIs(client_);
        w->activitySmIs(activity_);
        pool_.push_back(w);
      }
    }
    // Arguments that the operations and list constructors take, to start from.
    const Ptr<GenericIf> name = GenericIf::wrapValue(Vek::Name("n"), false);
    pool_.push_back(name);
    pool_.push_back(GenericIf::wrapValue(String8("k"), false));
    pool_.push_back(GenericIf::wrapValue(0u, false));
    pool_.push_back(GenericIf::wrapValue(true, false));
    pool_.push_back(GenericIf::List_::genericIfIs());
    pool_.push_back(GenericIf::List_::genericIfIs(GenericIf::List{name}));
    // The same wrapper stands twice in this list, and also in the list before it and in the pool
    // itself, so sharing exists from the first step.
    pool_.push_back(GenericIf::List_::genericIfIs(GenericIf::List{name, name}));
  }

  // Iterators and queued reports go before the wrappers they may refer to. The object references
  // are cleared last, so that the next input in the same process does not find this session's
  // names.
  ~Session() {
    iterators_.clear();
    activity_->queueDelAll();
    pool_.clear();
    Vek::objectRefDelAll();
  }

  // Each step takes at least one byte to choose its action, so the loop ends for every input.
  void run() {
    while (in_.remaining_bytes() > 0) step();
  }

 private:
  static constexpr std::size_t poolLimit = 24;

  void step() {
    switch (in_.ConsumeIntegralInRange(0, 10)) {
      case 0:
      case 1:
        attributeOp();
        break;
      case 2:
        keep(builtin());
        break;
      case 3:
        keep(argumentList());
        break;
      case 4:
        construct();
        break;
      case 5:
        iterate();
        break;
      case 6:
        mutate();
        break;
      case 7:
        // The deferring mode stays as set until this case is drawn again, so reports can pile up
        // over many steps before a deliver().
        activity_->deferringIs(in_.ConsumeBool());
        if (in_.ConsumeBool()) deliver();
        break;
      case 8:
        lifecycle();
        break;
      case 9:
        fromText();
        break;
      default:
        if (!pool_.empty()) pool_.erase(pool_.begin() + pick(pool_.size()));
        break;
    }
  }

  // n must not be 0, because n - 1 would wrap to the largest size_t. Callers test for an empty
  // container first or pass the size of a fixed table.
  std::size_t pick(std::size_t n) { return in_.ConsumeIntegralInRange<std::size_t>(0, n - 1); }

  // A wrapper from the pool, or null.
  Ptr<GenericIf> anyWrapper() {
    // Null is a wanted argument, about one draw in six. Once the input is used up the provider
    // returns the lower bound, 0, so the draws that remain give null.
    if (pool_.empty() || in_.ConsumeIntegralInRange(0, 5) == 0) return nullptr;
    return pool_[pick(pool_.size())];
  }

  // A full pool loses a random wrapper before the new one goes in: 24 becomes 23, then 24 again.
  // The evicted one may be in use by the calling step, which is why the steps hold their own Ptr.
  void keep(const Ptr<GenericIf>& w) {
    if (!w) return;
    if (pool_.size() >= poolLimit) pool_.erase(pool_.begin() + pick(pool_.size()));
    pool_.push_back(w);
  }

  Thing& anyThing() { return *things_[pick(things_.size())]; }

  AttributeId attrId() {
    if (in_.ConsumeIntegralInRange(0, 7) == 0) return in_.ConsumeIntegral<AttributeId>();
    return attrIds[pick(std::size(attrIds))];
  }
  Op::OpId opId() {
    if (in_.ConsumeIntegralInRange(0, 7) == 0) return in_.ConsumeIntegral<Op::OpId>();
    return opIds[pick(std::size(opIds))];
  }

  void attributeOp() {
    Ptr<GenericIf> target = anyWrapper();
    if (!target) return;
    // The braces fix the order of evaluation, attribute id first and then operation id, so an
    // input means the same operation under every compiler.
    const Op op{attrId(), opId()};
    const Ptr<GenericIf> index = anyWrapper();
    const Ptr<GenericIf> value = anyWrapper();
    // Both things are recorded, since the target is any wrapper of the pool and not tied to one of
    // them.
    const ThingState before[] = {ThingState(*things_[0]), ThingState(*things_[1])};
    try {
      keep(target->attributeOp(op, index, value));
    } catch (const Vek::GenericIfException&) {
      // Only a GenericIfException counts as a refusal, and after it both things must be as before.
      // Other Vek exceptions are accepted without this check.
      FUZZ_CHECK(ThingState(*things_[0]) == before[0] && ThingState(*things_[1]) == before[1]);
    } catch (const Vek::Exception&) {
    }
    textForm(*target);
  }

  // A text form may be as long as List_::maxTextSize and an input can ask for one at
  // every step, so a session writes texts up to a budget; refusals cost little and go on.
  void textForm(const GenericIf& g) {
    if (textBudget_ == 0) return;
    try {
      // The min keeps the unsigned budget from wrapping: with 100 left, a text of 250 takes it to
      // 0, and later calls return at once. A text form that throws costs nothing.
      textBudget_ -= std::min(textBudget_, g.strRep().size());
    } catch (const Vek::RangeException&) {  // a list's text form past its bound
    }
  }

  Ptr<GenericIf> builtin() {
    const bool isConst = in_.ConsumeBool();
    switch (in_.ConsumeIntegralInRange(0, 6)) {
      case 0:
        return GenericIf::wrapValue(in_.ConsumeBool(), isConst);
      case 1:
        return GenericIf::wrapValue(in_.ConsumeFloatingPoint<double>(), isConst);
      case 2:
        // The range runs a little past the 0 to 6 that mutate() uses for log positions.
        return GenericIf::wrapValue(in_.ConsumeIntegralInRange<unsigned>(0, 8), isConst);
      case 3:
        return GenericIf::wrapValue(in_.ConsumeIntegral<int>(), isConst);
      case 4:
        return GenericIf::wrapValue(String8(in_.ConsumeRandomLengthString(8)), isConst);
      case 5:
        return GenericIf::wrapValue(Vek::Name(in_.ConsumeRandomLengthString(8)), isConst);
      default:
        return GenericIf::wrapValue(static_cast<void*>(nullptr), isConst);
    }
  }

  // Elements come from the pool and the result returns to it, so lists nest deeper over time and
  // may hold null or the same wrapper twice. If each list holds the one before it twice, 20 levels
  // give 2^20 = 1048576 paths to the innermost, though only 20 lists exist.
  Ptr<GenericIf> argumentList() {
    GenericIf::List l;
    const int n = in_.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < n; ++i) l.enq(anyWrapper());
    try {
      return GenericIf::List_::genericIfIs(std::move(l), in_.ConsumeBool());
    } catch (const Vek::RangeException&) {
      return nullptr;  // a list may not nest too deep
    }
  }

  void construct() {
    const Ptr<GenericIf> arg = anyWrapper();
    const Vek::VekType* types[] = {Thing::_fwkType(), GenericIf::List::_fwkType(),
                                   Vek::Builtin<String8>::_fwkType()};
    try {
      Ptr<GenericIf> made = types[pick(std::size(types))]->genericIf(arg.ptr(), in_.ConsumeBool());
      // Whatever flag was drawn, a wrapper made here must not be const. Null is an accepted
      // result, which keep() ignores.
      FUZZ_CHECK(!made || !made->isConst());
      keep(made);
    } catch (const Vek::Exception&) {
    }
  }

  void fromText() {
    static const char* const texts[] = {"a",   " 'a' ", "dir",  "null", "'nope'",
                                        "a x", "1.5",   "true", "'k'",  "7"};
    const String8 text(in_.ConsumeBool() ? String8(texts[pick(std::size(texts))])
                                         : String8(in_.ConsumeRandomLengthString(24)));
    const Vek::VekType* types[] = {Thing::_fwkType(),
                                   Vek::Builtin<double>::_fwkType(),
                                   Vek::Builtin<String8>::_fwkType(),
                                   Vek::Name::_fwkType(),
                                   Vek::Builtin<unsigned>::_fwkType(),
                                   Vek::Builtin<bool>::_fwkType()};
    try {
      keep(types[pick(std::size(types))]->genericIf(text, in_.ConsumeBool()));
    } catch (const Vek::Exception&) {
    }
  }

  void iterate() {
    // A new iterator is only stored here; moving and reading it is left to later steps, so
    // mutate() may change the collection in between.
    if (in_.ConsumeBool() || iterators_.empty()) {
      const Ptr<GenericIf> w = anyWrapper();
      if (!w) return;
      try {
        const AttributeId id = in_.ConsumeBool() ? Thing::flagAttrId : Thing::logAttrId;
        if (in_.ConsumeBool()) {
          iterators_.push_back(w->attributeIteratorConst(id));
        } else {
          iterators_.push_back(w->attributeIteratorKeyConst(id, anyWrapper()));
        }
      } catch (const Vek::Exception&) {
      }
      if (iterators_.size() > 4) iterators_.erase(iterators_.begin());
      return;
    }
    GenericIf::AttributeIteratorConst& it = iterators_[pick(iterators_.size())];
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        // There is no test for the end first: an iterator that has finished its walk stays in the
        // vector and may be moved again.
        ++it;
        break;
      case 1:
        if (Ptr<const GenericIf> k = it.key()) (void)k->strRep();
        if (Ptr<GenericIf> o = it.obj()) keep(o);
        break;
      case 2:
        // push_back copes with an element of its own vector, but it may reallocate and the erase
        // shifts the elements, so the reference must not be used after this line.
        iterators_.push_back(it);
        if (iterators_.size() > 4) iterators_.erase(iterators_.begin());
        break;
      default:
        // A whole walk ends: every entry is visited at most once.
        for (std::size_t n = 0; it; ++it) FUZZ_CHECK(++n <= 4096);
    }
  }

  void mutate() {
    Thing& t = anyThing();
    // Holds two counts for each thing wrapper, in pool order. The second loop reads them back by
    // position, so nothing in between may add, remove or reorder pool entries.
    std::vector<std::uint8_t> counts;
    for (const Ptr<GenericIf>& g : pool_) {
      if (auto* tw = dynamic_cast<ThingGenericIf*>(g.ptr())) {
        counts.push_back(tw->adapter()->flagPendingCount);
        counts.push_back(tw->adapter()->logPendingCount);
      }
    }
    // Keys have at most four characters, so repeats are likely and flagDel() can meet a key that
    // flagIs() added.
    const String8 key(in_.ConsumeRandomLengthString(4));
    try {
      switch (in_.ConsumeIntegralInRange(0, 6)) {
        case 0:
          t.levelIs(in_.ConsumeFloatingPoint<double>());
          break;
        case 1:
          t.flagIs(key, in_.ConsumeBool());
          break;
        case 2:
          t.flagDel(key);
          break;
        case 3:
          t.logEnq(key);
          break;
        case 4:
          t.logDeq();
          break;
        case 5:
          t.logIs(in_.ConsumeIntegralInRange<unsigned>(0, 6), key);
          break;
        default:
          t.isNondestructingIs(in_.ConsumeBool());
          break;
      }
    } catch (const Vek::Exception&) {
    }
    // Without a delivery in between, a pending count only grows (and stops at 255).
    std::size_t i = 0;
    for (const Ptr<GenericIf>& g : pool_) {
      if (auto* tw = dynamic_cast<ThingGenericIf*>(g.ptr())) {
        // A count that wrapped from 255 to 0 would fail here, since 0 >= 255 is false; one that
        // stays at 255 passes.
        FUZZ_CHECK(tw->adapter()->flagPendingCount >= counts[i++]);
        FUZZ_CHECK(tw->adapter()->logPendingCount >= counts[i++]);
      }
    }
  }

  void deliver() {
    try {
      activity_->deliver();
    } catch (const Vek::Exception&) {
    }
  }

  void lifecycle() {
    const Ptr<GenericIf> g = anyWrapper();
    if (!g) return;
    // Apart from the name lookup in the default case, these calls stand outside any try block: an
    // exception from one of them leaves the fuzz target and ends the run.
    switch (in_.ConsumeIntegralInRange(0, 5)) {
      case 0:
        g->hasNotificationActiveIs(in_.ConsumeBool());
        break;
      case 1:
        g->vekDoZombieReactors(in_.ConsumeBool());
        break;
      case 2: {
        const Ptr<Vek::Dir> dir = Vek::dirFactory("d");
        // The new notifier may be null, either thing or a directory, so a wrapper is also offered
        // an object of a type it was not made for.
        const Vek::PtrInterface* targets[] = {nullptr, things_[0].ptr(), things_[1].ptr(),
                                              dir.ptr()};
        g->notifierIs(Ptr<const Vek::PtrInterface>(targets[pick(std::size(targets))]));
        break;
      }
      case 3:
        keep(g->clone());
        break;
      case 4:
        // Client and activity are drawn separately, so a wrapper may have one without the other
        // until this case is drawn for it again.
        g->clientIs(in_.ConsumeBool() ? Ptr<GenericIf::Client>(client_) : nullptr);
        g->activitySmIs(in_.ConsumeBool() ? activity_ : nullptr);
        break;
      default: {
        static const char* const names[] = {
            "level", "flag", "log", "name", "fullName", "isNondestructing", "nope", ""};
        // An unknown name may be refused with an exception. The attributeString() call after the
        // block takes any id, arbitrary ones included, and must not throw.
        try {
          const String8 n(in_.ConsumeBool() ? String8(names[pick(std::size(names))])
                                            : String8(in_.ConsumeRandomLengthString(8)));
          (void)g->attributeString(g->attributeId(n));
        } catch (const Vek::GenericIfException&) {
        }
        (void)g->attributeString(attrId());
        break;
      }
    }
  }

  // Held by reference, so the provider must outlive the session.
  FuzzedDataProvider& in_;
  // Filled once in the constructor and never resized, so both things live through the whole
  // session whatever happens to their wrappers.
  std::vector<Ptr<Thing>> things_;
  std::vector<Ptr<GenericIf>> pool_;
  std::vector<GenericIf::AttributeIteratorConst> iterators_;
  Ptr<Client> client_;
  Ptr<Vek::ActivitySm> activity_;
  std::size_t textBudget_ = 4 * GenericIf::List_::maxTextSize;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The session is a temporary: its destructor runs at the end of this statement, while the
  // provider still exists and before the target returns.
  Session(in).run();
  return 0;
}
