/*
 * Builds a small model tree, changes it through a seeded random script, renders trees as text and
 * drives the connections that carry the changes. Tree::make sets the starting state, mount puts
 * its roots on an output, and each Script::step then goes through the ordinary mutators. On the
 * receiving side Host gathers the announced roots and hands them to ReactorCount, while Loop
 * alternates writing and reading on its endpoints. A seed must always lead to the same draws,
 * because tests rebuild the expected tree by running the script a second time. The text and diff
 * functions judge whether two such trees agree.
 */
#include "Harness.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <utility>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Stage/AttrLog/AgentConfig.h>
#include <Stage/AttrLog/Config.h>
#include <Vek/GenericIf.h>
#include <Vek/Registry.h>

namespace StageE2e {

using Vek::GenericIf;
using Vek::String8;

// ---- The tree ----

Tree Tree::make() {
  Tree t;
  t.config = Stage::configFactory("config");
  t.config->stageClassIs("boot");
  t.config->enabledIs("stage0", true);
  t.agent = Stage::agentConfigFactory("agent");
  t.agent->eventIs("event0", "agentA")->timeoutIs(5.0);
  t.status = Stage::statusFactory("status");
  Ptr<Stage::StageStatus> s = t.status->stageIs("stage0");
  // The stage refers to an event that the agent owns, so the agent's child has to exist before
  // this line.
  s->eventIs(t.agent->event("event0"));
  t.status->instStatusIs("instance0")->activeStageIs(s);
  t.log = Stage::logFactory("log");
  t.log->instanceLogIs("instance0")->logEnq(Stage::LogEntry(1.0, "started"));
  t.progress = Stage::progressDirFactory("progress");
  t.progress->progressIs("instance0")->stageIs("stage0", true);
  // A reference to the Progress that the directory owns, set last because both ends must exist
  // first.
  t.status->instStatus("instance0")->progressIs(t.progress->progress("instance0"));
  t.global = Stage::stageGlobalConfigFactory("global");
  t.fatal = Stage::fatalErrorFactory("fatal");
  t.fatalGlobal = Stage::fatalErrorGlobalConfigFactory("fatalGlobal");
  return t;
}

std::vector<Ptr<Vek::Entity>> Tree::roots() const {
  // mount announces the roots in this order.
  return {config, agent, status, log, progress, global, fatal, fatalGlobal};
}

std::vector<Ptr<Vek::Entity::VekNboAttrLogSa>> mount(const Tree& t,
                                                     const Ptr<Vek::NboAttrLog::Out>& out) {
  std::vector<Ptr<Vek::Entity::VekNboAttrLogSa>> adapters;
  for (const Ptr<Vek::Entity>& e : t.roots()) {
    Ptr<Vek::Entity::VekNboAttrLogSa> sa = e->vekNboAttrLogSaIs(liveFlags, 1, out, nullptr);
    sa->doSerializeOrphan();
    adapters.push_back(sa);
  }
  return adapters;
}

// ---- The script ----

std::string Script::textOf(std::uint32_t maxSize, bool mayBeLong) {
  // Now and then a text longer than one message.
  const std::size_t n = mayBeLong && pick(50) == 0 ? 40000 + pick(30000) : pick(maxSize + 1);
  // With mayBeLong, one text in 50 gets 40000 to 69999 letters; otherwise the length is 0 to
  // maxSize. The digits of the serial come on top of that. When mayBeLong is false the one-in-50
  // draw is not made at all, so changing the flag at a call shifts every later draw of the script.
  std::string s(n, 'a');
  const std::uint64_t serial = ++serial_;
  // 7 and 26 have no common factor, so all 26 letters pass before the pattern repeats, and the
  // serial shifts its start. Serial 1 with three letters gives "bip", and the returned text is
  // "bip1".
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (serial + i * 7) % 26);
  return s + std::to_string(serial);  // never the old value
}

// One draw out of twenty picks the kind of change; kinds with several case labels, such as the log
// with three, come up more often. A branch calls counted only when it has called a mutator, and a
// plain return means that nothing was changed. steps() relies on this, as it repeats until the
// total is reached.
void Script::step(Tree& t) {
  // Quarters are exact in a double, so the value survives any comparison without rounding. The
  // serial rises with each step, so no two steps of a script share a value: serial 10 gives 2.5.
  const double real = static_cast<double>(++serial_) / 4.0;
  switch (pick(20)) {
    case 0:
      t.config->globalStageCompletionTimeoutIs(real);
      return counted("double scalar");
    case 1:
      t.config->stageTimeoutIsFatalIs(!t.config->stageTimeoutIsFatal());
      return counted("bool scalar");
    case 2:
      // Adding 1 or 2 modulo 3 lands on one of the two other values, never on the current one:
      // from 2 the results are 0 and 1.
      t.config->resetModeIs(
          static_cast<Stage::FatalError::ResetMode>((t.config->resetMode() + 1 + pick(2)) % 3));
      return counted("enum scalar");
    case 3: {
      const std::uint32_t which = pick(3);
      const String8 v(textOf(200));
      if (which == 0) t.config->stageClassIs(v);
      if (which == 1) t.config->applicationIs(v);
      if (which == 2) t.config->reloadCauseDescIs(v);
      return counted("text");
    }
    case 4:
    case 5: {
      // Only 40 keys exist, so later draws often meet an entry that is there already, which is
      // what makes flips and deletions happen.
      const String8 key(keyOf("stage", 40));
      const bool onEnabled = pick(2) == 0;
      // The lookup gives null for an absent key. Just one of the two pointers is looked up; the
      // other stays null.
      auto* entry = onEnabled ? t.config->enabled()[key] : nullptr;
      auto* sentry = onEnabled ? nullptr : t.config->suspended()[key];
      // The draw comes before the test for an entry, so it is used up even when the key is absent
      // and there is nothing to delete.
      if (pick(4) == 0 && (entry || sentry)) {
        if (onEnabled) t.config->enabledDel(key);
        if (!onEnabled) t.config->suspendedDel(key);
        return counted("value entry deleted");
      }
      // An existing entry is inverted, so the write is a real change. A new one starts as true
      // here and as false in the suspended collection.
      if (onEnabled) t.config->enabledIs(key, entry ? !entry->value() : true);
      if (!onEnabled) t.config->suspendedIs(key, sentry ? !sentry->value() : false);
      return counted("value entry");
    }
    case 6: {
      const Vek::Name name(keyOf("event", 12));
      if (Ptr<Stage::EventConfig> e = t.agent->event(name)) {
        if (pick(3) == 0) {
          // References to it go with it.
          for (auto it = t.status->stageIterator(); it.ptr(); ++it) {
            // A stage keys its event references by agent, not by event name. Twelve event names
            // share six agents, so the entry found may point at another event; the target is
            // compared before the reference is removed.
            auto* r = it->event()[e->agent()];
            if (r && r->target() == e.ptr()) it->eventDel(e->agent());
          }
          t.agent->eventDel(name);
          return counted("owned child deleted");
        }
        // The event exists and was not chosen for deletion, so this step makes no change.
        return;
      }
      t.agent->eventIs(name, String8(keyOf("agent", 6)));
      return counted("owned child");
    }
    case 7: {
      const auto& events = t.agent->event();
      if (events.empty()) return;
      Ptr<Stage::EventConfig> e = t.agent->event(Vek::Name(keyOf("event", 12)));
      if (!e) return;
      switch (pick(6)) {
        case 0:
          e->timeoutIs(real);
          return counted("double scalar");
        case 1:
          e->criticalIs(!e->critical());
          return counted("bool scalar");
        case 2:
          e->enableAutoCompleteIs(!e->enableAutoComplete());
          return counted("bool scalar");
        case 3: {
          const String8 key(keyOf("k", 8));
          auto* x = e->complete()[key];
          e->completeIs(key, x ? !x->value() : true);
          return counted("value entry");
        }
        case 4: {
          const String8 key(keyOf("k", 8));
          auto* x = e->error()[key];
          // Here the deletion draw is made only when the entry exists. That stays reproducible,
          // since the tree's state follows from the same seed.
          if (x && pick(3) == 0) {
            e->errorDel(key);
            return counted("value entry deleted");
          }
          e->errorIs(key, x ? x->value() + 1 : 1);
          return counted("value entry");
        }
        default:
          e->autoCompleteTimeoutIs(real);
          return counted("double scalar");
      }
    }
    case 8: {
      const Vek::Name name(keyOf("stage", 8));
      Ptr<Stage::StageStatus> s(t.status->stage(name));
      if (!s) {
        t.status->stageIs(name);
        return counted("owned child");
      }
      switch (pick(6)) {
        case 0:
          // References to it go with it.
          for (auto it = t.status->instStatusIterator(); it.ptr(); ++it) {
            // Active stages are keyed by the stage's own name, so the name alone finds the
            // reference.
            if (it->activeStage()[name]) it->activeStageDel(name);
          }
          t.status->stageDel(name);
          return counted("owned child deleted");
        case 1:
          s->timeoutIs(real);
          return counted("double scalar");
        case 2:
          s->criticalIs(!s->critical());
          return counted("bool scalar");
        case 3: {
          const String8 key(keyOf("dep", 6));
          auto* x = s->dependency()[key];
          s->dependencyIs(key, x ? !x->value() : true);
          return counted("value entry");
        }
        default: {
          Ptr<Stage::EventConfig> e(t.agent->event(Vek::Name(keyOf("event", 12))));
          if (!e) return;
          // The entry is looked up by agent, so one that refers to a different event of the same
          // agent is removed, not replaced. The new event can take the key in a later step.
          if (s->event()[e->agent()]) {
            s->eventDel(e->agent());
            return counted("reference entry deleted");
          }
          s->eventIs(e);
          return counted("reference entry");
        }
      }
    }
    case 9: {
      const Vek::Name name(keyOf("instance", 4));
      Ptr<Stage::InstanceStatus> s(t.status->instStatus(name));
      if (!s) {
        t.status->instStatusIs(name);
        return counted("owned child");
      }
      switch (pick(5)) {
        case 0:
          s->completeIs(!s->complete());
          return counted("bool scalar");
        case 1:
          s->suspendedIs(!s->suspended());
          return counted("bool scalar");
        case 2: {
          Ptr<Stage::Progress> p(t.progress->progress(Vek::Name(keyOf("instance", 4))));
          // Drawing the Progress that is already referenced clears the reference, so the step
          // still changes something. If both are null after this, there is nothing to clear and
          // the step ends without a change.
          if (p == s->progress()) p = nullptr;
          if (!p && !s->progress()) return;
          s->progressIs(p);
          return counted("entity reference");
        }
        default: {
          Ptr<Stage::StageStatus> st(t.status->stage(Vek::Name(keyOf("stage", 8))));
          if (!st) return;
          if (s->activeStage()[st->name()]) {
            s->activeStageDel(st->name());
            return counted("reference entry deleted");
          }
          s->activeStageIs(st);
          return counted("reference entry");
        }
      }
    }
    case 10:
      t.status->sortedIs(!t.status->sorted());
      return counted("bool scalar");
    case 11:
    case 12:
    case 13: {
      const Vek::Name name(keyOf("instance", 3));
      Ptr<Stage::InstanceLog> l(t.log->instanceLog(name));
      if (!l) {
        t.log->instanceLogIs(name);
        return counted("owned child");
      }
      // Of ten values, 0 to 5 append, 6 and 7 remove the head, 8 rewrites the head and 9 reports
      // the metadata. Appends outnumber removals, so the queues tend to grow.
      const std::uint32_t what = pick(10);
      if (what < 6) {
        l->logEnq(Stage::LogEntry(real, String8(textOf(60, false))));
        return counted("log entry");
      }
      // With an empty queue the values 6 to 8 fall through to the metadata report, so this part
      // always counts a change.
      if (what < 8 && !l->log().empty()) {
        l->logDeq();
        return counted("log entry deleted");
      }
      if (what == 8 && !l->log().empty()) {
        // The new entry takes the index of the current head, which covers a rewrite of an existing
        // position rather than an append.
        l->logIs(l->log().head()->index(), Stage::LogEntry(real, String8(textOf(60, false))));
        return counted("log entry");
      }
      l->logMetadataIs(l->logMetadata());  // notifies an unchanged value too
      return counted("log metadata");
    }
    case 14: {
      const Vek::Name name(keyOf("instance", 4));
      Ptr<Stage::Progress> p(t.progress->progress(name));
      if (!p) {
        t.progress->progressIs(name);
        return counted("owned child");
      }
      const String8 key(keyOf("stage", 6));
      auto* x = p->stage()[key];
      if (x && pick(3) == 0) {
        p->stageDel(key);
        return counted("value entry deleted");
      }
      p->stageIs(key, x ? !x->value() : true);
      return counted("value entry");
    }
    case 15: {
      // Three classes and four stages make 12 possible keys, few enough for entries to be met
      // again, inverted and deleted.
      const Stage::StageInfo key(String8(keyOf("class", 3)), String8(keyOf("stage", 4)));
      auto* x = t.global->doNotStartStage()[key];
      if (x && pick(3) == 0) {
        t.global->doNotStartStageDel(key);
        return counted("value entry deleted");
      }
      t.global->doNotStartStageIs(key, x ? !x->value() : true);
      return counted("value entry");
    }
    case 16:
      t.fatal->requestRebootIs(
          static_cast<Stage::FatalError::ResetMode>((t.fatal->requestReboot() + 1 + pick(2)) % 3));
      return counted("enum scalar");
    case 17:
      if (pick(2) == 0) {
        t.fatal->rebootReasonIs(String8(textOf(120)));
      } else {
        t.fatal->reloadCauseDescIs(String8(textOf(120)));
      }
      return counted("text");
    case 18:
      // Anything other than reload becomes reload, so two calls in a row never set the same
      // action.
      t.fatalGlobal->actionIs(t.fatalGlobal->action() == Stage::FatalErrorGlobalConfig::reload
                                  ? Stage::FatalErrorGlobalConfig::ignore
                                  : Stage::FatalErrorGlobalConfig::reload);
      return counted("enum scalar");
    // The remaining draw, 19, repeats case 0 and so doubles its share.
    default:
      t.config->globalStageCompletionTimeoutIs(real);
      return counted("double scalar");
  }
}

void Script::textStep(Tree& t) {
  // The long form has 30000 to 99999 letters, the short one 0 to 299, before the serial is
  // appended.
  const std::size_t n = pick(3) == 0 ? 30000 + pick(70000) : pick(300);
  std::string s(n, 'a');
  const std::uint64_t serial = ++serial_;
  // A stride of 5 also runs through all 26 letters, in another order than textOf uses.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (serial + i * 5) % 26);
  const String8 v(s + std::to_string(serial));
  switch (pick(5)) {
    case 0:
      t.config->stageClassIs(v);
      break;
    case 1:
      t.config->applicationIs(v);
      break;
    case 2:
      t.config->reloadCauseDescIs(v);
      break;
    case 3:
      t.fatal->rebootReasonIs(v);
      break;
    default:
      t.fatal->reloadCauseDescIs(v);
      break;
  }
  counted("text");
}

// ---- The tree as text ----

namespace {

std::string text(const Ptr<const GenericIf>& g) { return g ? g->strRep().string() : "null"; }

const Vek::Entity* entityOf(const Ptr<const GenericIf>& g) {
  // Null stands for everything that is not an entity: no value, a value without a type, or a plain
  // value.
  if (!g || !g->type() || !g->type()->isEntity()) return nullptr;
  // The pointer is requested as an Entity because a cast back from void* is right only for the
  // type it was made from.
  return static_cast<const Vek::Entity*>(g->voidPtrIs(Vek::Entity::_fwkType()));
}

// Writes a heading for e, then its attributes in the order the type lists them, calling itself for
// owned children. Following only children whose parent is e keeps the recursion inside the
// ownership tree: entities that refer to each other are named, not entered, so they can't cause
// endless recursion.
void treeInto(std::string& out, const Vek::Entity& e, const std::string& indent) {
  const Vek::VekType* type = e.fwkType();
  out += indent + type->name().string() + " " + e.name().string() + "\n";
  Ptr<const GenericIf> w = Vek::VekType::genericIf(const_cast<Vek::Entity*>(&e), true);
  for (const Ptr<Vek::VekAttr>& a : type->typeAttr()->attrs()) {
    const Vek::AttributeId id = a->attributeId();
    const std::string name = indent + "  " + a->name().string();
    // A value that is an entity: an owned child is written whole, another by its name.
    auto valueText = [&](const Ptr<const GenericIf>& v) {
      const Vek::Entity* child = entityOf(v);
      if (child && child->parent().ptr() == &e) {
        std::string sub;
        treeInto(sub, *child, indent + "    ");
        // The child starts on a line of its own below the attribute, and its text already ends in
        // a newline, so none is added.
        return "\n" + sub;
      }
      return text(v) + "\n";
    };
    if (a->keyType()) {
      std::vector<std::string> entries;  // sorted: hash order may differ between sides
      for (auto it = w->attributeIteratorConst(id); it; ++it) {
        entries.push_back(name + "[" + text(it.key()) + "] = " + valueText(it.obj()));
      }
      // An owned child's whole text is part of its entry, so sorting moves it as one block and
      // never mixes the lines of two children.
      std::sort(entries.begin(), entries.end());
      for (const std::string& s : entries) out += s;
      continue;
    }
    Ptr<const GenericIf> v;
    try {
      v = const_cast<GenericIf&>(*w).attributeOp(
          GenericIf::AttributeOp{id, GenericIf::AttributeOp::get}, nullptr, nullptr);
    } catch (const Vek::GenericIfException&) {
      continue;  // no value to read (a function attribute)
    }
    out += name + " = " + valueText(v);
  }
}

}  // namespace

std::string treeText(const Vek::Entity& e) {
  std::string out;
  treeInto(out, e, "");
  return out;
}

std::string treeText(const std::vector<Ptr<Vek::Entity>>& roots) {
  std::vector<std::string> texts;
  for (const Ptr<Vek::Entity>& e : roots) texts.push_back(treeText(*e));
  // Each text starts with type and name, so sorting makes the result independent of the order in
  // which a receiver met its roots.
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (const std::string& s : texts) out += s;
  return out;
}

std::string treeText(const Tree& t) { return treeText(t.roots()); }

// Compares the texts as bags of lines: order is ignored, repeats are counted. A line that want has
// twice and got once shows up once with "- ". Texts that differ only in line order give an empty
// result, so equality must be tested on the texts themselves.
std::string textDiff(const std::string& got, const std::string& want, std::size_t maxLines) {
  auto linesOf = [](const std::string& s) {
    std::multiset<std::string> lines;
    for (std::size_t at = 0; at < s.size();) {
      std::size_t end = s.find('\n', at);
      // A last line without a newline still counts; at then moves past the size and ends the loop.
      if (end == std::string::npos) end = s.size();
      lines.insert(s.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  };
  const std::multiset<std::string> g = linesOf(got);
  const std::multiset<std::string> w = linesOf(want);
  std::string out;
  auto only = [&](const char* sign, const std::multiset<std::string>& a,
                  const std::multiset<std::string>& b) {
    std::vector<std::string> d;
    // set_difference needs sorted input, which a multiset gives when iterated.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(d));
    for (std::size_t i = 0; i < d.size() && i < maxLines; ++i) {
      out += sign + d[i].substr(0, 160) + (d[i].size() > 160 ? "..." : "") + "\n";
    }
    // The number is that of all differing lines, including those already printed.
    if (d.size() > maxLines)
      out += sign + std::string(" ... ") + std::to_string(d.size()) + " lines\n";
  };
  // "- " marks lines missing from got, "+ " lines that want lacks.
  only("- ", w, g);
  only("+ ", g, w);
  return out;
}

// ---- Reactor counts ----

namespace {

// Hears every change report of the wrappers it is the client of, and has the owner
// attach to an owned child that an entry report brings.
struct CountingClient : GenericIf::Client {
  // Both pointers lead into the ReactorCount that made this client, so no report may arrive after
  // it is gone; its destructor detaches the wrappers for that reason.
  std::uint64_t* calls;
  std::map<std::string, std::uint64_t>* byAttribute;
  // Must be set before the first keyed report, because calling an empty std::function throws.
  std::function<void(GenericIf&, Vek::AttributeId, const Ptr<const GenericIf>&)> onEntry;
  CountingClient(std::uint64_t* c, std::map<std::string, std::uint64_t>* b)
      : calls(c), byAttribute(b) {}
  void count(GenericIf& source, Vek::AttributeId id) {
    ++*calls;
    ++(*byAttribute)[source.type()->name().string() + "." + source.attributeString(id).string()];
  }
  void onAttribute(GenericIf& source, Vek::AttributeId id) override { count(source, id); }
  void onAttribute(GenericIf& source, Vek::AttributeId id,
                   const Ptr<const GenericIf>& key) override {
    count(source, id);
    onEntry(source, id, key);
  }
};

}  // namespace

struct ReactorCount::Impl {
  Ptr<CountingClient> client;
  std::vector<Ptr<GenericIf>> wrappers;
  std::set<const Vek::Entity*> attached;  // kept alive by their wrappers
};

ReactorCount::ReactorCount() : impl_(new Impl) {
  impl_->client = Vek::make<CountingClient>(&calls_, &byAttribute_);
  impl_->client->onEntry = [this](GenericIf& source, Vek::AttributeId id,
                                  const Ptr<const GenericIf>& key) {
    const Vek::Entity* owner = entityOf(Ptr<const GenericIf>(&source));
    // Only an entity can own children, and without a key there is no entry to look up.
    if (!owner || !key) return;
    Ptr<const GenericIf> v;
    try {
      // The report carries the key but not the value, so the entry is read back to see whether it
      // brought a child.
      v = source.attributeOp(GenericIf::AttributeOp{id, GenericIf::AttributeOp::get}, key, nullptr);
    } catch (const Vek::Exception&) {
      return;  // the entry was deleted
    }
    const Vek::Entity* child = entityOf(v);
    // A referenced entity has another parent and is left to that owner; attaching here would go
    // beyond the tree being watched.
    if (child && child->parent().ptr() == owner)
      attach(Ptr<Vek::Entity>(const_cast<Vek::Entity*>(child)));
  };
}

ReactorCount::~ReactorCount() {
  // Detaching comes first, so that no wrapper still alive elsewhere can report into destroyed
  // counters.
  for (const Ptr<GenericIf>& w : impl_->wrappers) w->clientIs(nullptr);
  delete impl_;
}

void ReactorCount::attach(const Ptr<Vek::Entity>& e) {
  // An entity can be met twice, by the walk below and by an entry report. The set admits it once;
  // a second client on it would count each of its changes twice.
  if (!e || !impl_->attached.insert(e.ptr()).second) return;
  Ptr<GenericIf> w = Vek::VekType::genericIf(e.ptr(), false);
  // The client is set before the walk, so entries added from here on are reported while the
  // existing ones are found below.
  w->clientIs(impl_->client);
  impl_->wrappers.push_back(w);
  // The owned children it has already.
  for (const Ptr<Vek::VekAttr>& a : e->fwkType()->typeAttr()->attrs()) {
    if (!a->keyType()) continue;
    // The children are gathered first and attached after the iterator is done, so the recursion
    // never runs in the middle of an iteration.
    std::vector<Ptr<Vek::Entity>> children;
    for (auto it = w->attributeIteratorConst(a->attributeId()); it; ++it) {
      const Vek::Entity* child = entityOf(it.obj());
      if (child && child->parent().ptr() == e.ptr())
        children.emplace_back(const_cast<Vek::Entity*>(child));
    }
    for (const Ptr<Vek::Entity>& c : children) attach(c);
  }
}

// ---- The receiving host ----

void Host::serve(Endpoint& e) {
  // The kept roots are registered before any traffic is read, so call this before the first Loop
  // pass; an announcement then finds the existing entity instead of leading to a new one.
  for (const Ptr<Vek::Entity>& root : roots) e.demuxer()->keptRootIs(root);
  e.notifieeIs(this);
}

void Host::release(Endpoint& e) {
  // Another notifiee may have taken over the endpoint since, and that one is left in place.
  if (e.notifiee() == this) e.notifieeIs(nullptr);
  for (const Ptr<Vek::Entity>& root : roots) {
    e.demuxer()->keptRootDel(root);
    // Removes only the adapter for this connection's output. The entity stays in roots, ready for
    // the next serve.
    root->vekNboAttrLogSaDel(e.out());
  }
}

void Host::onRootEntity(const Ptr<Vek::Entity>& e) {
  // Entities are compared by identity, so a second object with the same name would be added as a
  // further root.
  if (std::find(roots.begin(), roots.end(), e) != roots.end()) return;  // mounted again
  roots.push_back(e);
  if (reactors) reactors->attach(e);
}

// ---- Driving endpoints and processes ----

bool Loop::runUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the clock, so one that already holds returns true without a
  // pass, and the result of the last pass still counts after the deadline.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    pass(5);
  }
  return true;
}

void Loop::pass(int waitMs) {
  std::vector<pollfd> fds;
  for (const Ptr<Endpoint>& e : endpoints) {
    // Writing comes first, so wantsWrite below tells what the socket did not take, and POLLOUT is
    // requested only for that.
    e->writeBuffered();
    if (e->fd() >= 0 && !e->closed()) {
      fds.push_back(
          pollfd{e->fd(), static_cast<short>(POLLIN | (e->wantsWrite() ? POLLOUT : 0)), 0});
    }
  }
  // The result is not needed: poll only limits the wait, and every endpoint is read afterwards
  // whatever it reported. With no open endpoint there is no wait at all.
  if (!fds.empty()) ::poll(fds.data(), fds.size(), waitMs);
  for (const Ptr<Endpoint>& e : endpoints) {
    try {
      e->readAvailable();
    } catch (const std::exception& x) {
      // Keeping the message instead of passing the exception on lets the remaining endpoints be
      // read in the same round.
      failures.push_back(x.what());
    }
  }
}

// The parent gets the child's id in pid and returns 0 at once, without waiting for f; waitChild
// delivers the exit status. The child never returns to the caller.
int inChild(const std::function<bool()>& f, int& pid) {
  pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child exits with 0 if f returned true, 1 if it returned false and 2 if it threw.
    int rc = 1;
    try {
      rc = f() ? 0 : 1;
    } catch (...) {
      rc = 2;
    }
    ::_exit(rc);  // no destructors of the parent's objects run here
  }
  return 0;
}

int waitChild(int pid, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    // WNOHANG makes this a poll, repeated every 2 ms, so the deadline can be checked in between.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The killed child has been reaped by the blocking wait, so no zombie remains; -1 tells a
      // timeout from any exit status.
      return -1;
    }
    ::usleep(2000);
  }
  // An exit status is 0 to 255, so -2 clearly marks a child that a signal ended.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// ---- Recorded traffic ----

std::string recordedTraffic(std::uint64_t seed, std::uint64_t changes) {
  Ptr<Vek::NboAttrLog::BufferOut> out = Vek::make<Vek::NboAttrLog::BufferOut>();
  out->reverseLogIs(Vek::make<Vek::NboAttrLog::In>());
  Ptr<Vek::NboAttrLog::Demuxer> demux = Vek::NboAttrLog::Demuxer::demuxerNew(out);
  // The demuxer is opened before anything is mounted, as on a live connection.
  demux->stateIs(Vek::NboAttrLog::Demuxer::open);
  std::string bytes;
  {
    // The tree and its adapters live in this inner scope, so they are gone before the demuxer is
    // closed.
    Tree t = Tree::make();
    auto adapters = mount(t, out);
    Script script(seed);
    // What the flows owe goes out as an endpoint would send it: after each change.
    auto resume = [&] {
      while (out->resumeWanted()) {
        // Cleared before resuming, because flowsResume may ask for another round. Clearing it
        // afterwards would lose that request and leave output unsent.
        out->resumeWantedIs(false);
        demux->flowsResume();
      }
    };
    // Mounting may leave output owed too; it goes out before the first change. With changes at 0
    // the recording is just this initial state.
    resume();
    while (script.counts().total < changes) {
      script.step(t);
      resume();
    }
    // The bytes are taken before the adapters are removed, so nothing that the removal might write
    // enters the recording.
    bytes = out->bytes();
    for (const Ptr<Vek::Entity>& e : t.roots()) e->vekNboAttrLogSaDel(out);
  }
  demux->stateIs(Vek::NboAttrLog::Demuxer::closed);
  return bytes;
}

}  // namespace StageE2e
