/*
 * Lets callers work on typed values, lists and entities through one wrapper interface, addressing
 * attributes by number and operation. A call enters attributeOp, which rejects a bad attribute,
 * index or operation with its own exception type, then reads its arguments and answers with
 * another wrapper or null. Changes reported by a wrapper go to its client at once or, while its
 * activity state machine defers, collapse into one pending id that handleNotification looks at
 * later. Argument lists are wrappers too, so they can nest; they are checked for cycles and depth
 * when they gain elements, and measured before being printed.
 */
#include <Vek/GenericIf.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <Vek/Text.h>

namespace Vek {

using Op = GenericIf::AttributeOp;

// ---------------------------------------------------------------------------------------
// Errors

namespace {

std::string str(std::string_view s) { return std::string(s); }

std::string hexOp(std::uint32_t op) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", op);
  return buf;
}

}  // namespace

GenericIfException::GenericIfException(std::string message, std::string_view text)
    : Exception(std::move(message)), text_(text) {
  idIs(ExceptionId::generic);
}

GenericIfConstException::GenericIfConstException(std::string_view text)
    : GenericIfException(str(text), text) {}

GenericIfBadIndexAttrException::GenericIfBadIndexAttrException(std::string_view attr)
    : GenericIfException("attribute " + str(attr) + " takes no index", attr) {}

GenericIfOpNotSupportedException::GenericIfOpNotSupportedException(std::string_view attr,
                                                                   std::uint32_t opId,
                                                                   bool iteration)
    : GenericIfException(
          iteration ? "attribute " + str(attr) + " cannot be iterated"
                    : "operation " + hexOp(opId) + " is not supported by attribute " + str(attr),
          attr),
      opId_(opId),
      iteration_(iteration) {}

GenericIfTypeException::GenericIfTypeException(std::string_view text)
    : GenericIfException("missing argument or argument of the wrong type: " + str(text), text) {}

GenericIfUnknownArgException::GenericIfUnknownArgException(std::string_view text)
    : GenericIfException("surplus or unknown argument for " + str(text), text) {}

GenericIfUnknownAttrException::GenericIfUnknownAttrException(std::string_view text,
                                                             std::optional<AttributeId> id)
    : GenericIfException(id ? "unknown attribute " + std::to_string(*id) + " of " + str(text)
                            : "unknown attribute " + str(text),
                         text),
      attrId_(id) {}

GenericIfNullObjectException::GenericIfNullObjectException(std::string_view typeName)
    : GenericIfException("the generic wrapper of " + str(typeName) + " holds no object", typeName) {
}

void GenericIf::throwConstException(std::string_view text) { throw GenericIfConstException(text); }
void GenericIf::throwBadIndexAttrException(std::string_view attr) {
  throw GenericIfBadIndexAttrException(attr);
}
void GenericIf::throwOpNotSupportedException(std::string_view attr, OpId op, bool iteration) {
  throw GenericIfOpNotSupportedException(attr, op, iteration);
}
void GenericIf::throwTypeException(std::string_view text) { throw GenericIfTypeException(text); }
void GenericIf::throwUnknownArgException(std::string_view text) {
  throw GenericIfUnknownArgException(text);
}
void GenericIf::throwUnknownAttrException(std::string_view text) {
  throw GenericIfUnknownAttrException(text);
}
void GenericIf::throwUnknownAttrException(std::string_view typeName, AttributeId id) {
  throw GenericIfUnknownAttrException(typeName, id);
}
void GenericIf::throwNullObjectException(std::string_view typeName) {
  throw GenericIfNullObjectException(typeName);
}

// ---------------------------------------------------------------------------------------
// GenericIf

GenericIf::GenericIf(bool isConst, bool registered) noexcept : isConst_(isConst) {
  vekRegisteredIs(registered);
}

GenericIf::~GenericIf() = default;

std::string_view GenericIf::typeName() const noexcept {
  const VekType* t = type();
  return t ? t->name().view() : std::string_view("GenericIf");
}

const void* GenericIf::checkedValue(const void* p, const GenericIf* arg) {
  if (!p) throw InternalException("generic wrapper of " + str(arg->typeName()) + " holds no value");
  return p;
}

bool GenericIf::isList(const GenericIf* g) noexcept { return dynamic_cast<const List_*>(g); }

Ptr<GenericIf> GenericIf::wrapObj(PtrInterface* obj, bool isConst) {
  return VekType::genericIf(obj, isConst);
}

// Does not fail on an unknown id: one that the type does not list, or a wrapper without a type,
// gives the number in decimal, so 42 becomes "42". attributeId, the other direction, throws
// instead.
String8 GenericIf::attributeString(AttributeId id) const {
  if (const VekType* t = type()) {
    for (const Ptr<VekAttr>& a : t->typeAttr()->attrs()) {
      if (a->attributeId() == id) return String8(a->name());
    }
  }
  return String8(std::to_string(id));
}

AttributeId GenericIf::attributeId(String8 name) const {
  if (const VekType* t = type()) {
    if (Ptr<const VekAttr> a = t->typeAttr()->attr(Name(name))) return a->attributeId();
  }
  throwUnknownAttrException(name.view());
}

// The fallback for wrappers without attributes of their own. Only a get of attribute 0 succeeds
// and answers with a clone; an unknown attribute is reported ahead of an unsupported operation.
Ptr<GenericIf> GenericIf::attributeOp(const AttributeOp& op, const Ptr<const GenericIf>&,
                                      const Ptr<GenericIf>&) {
  checkConst(op);
  if (op.attrId != 0) throwUnknownAttrException(typeName(), op.attrId);
  if (op.opId != Op::get) throwOpNotSupportedException(typeName(), op.opId, false);
  return clone();
}

String8 GenericIf::strRep() const { return String8(); }

void GenericIf::vekDoZombieReactors(bool on) {
  if (on == vekMarkedForDeletion()) return;
  vekMarkedForDeletionIs(on);
}

// -- iteration --

GenericIf::AttributeIteratorConst GenericIf::attributeIteratorConst(AttributeId id) const {
  throwOpNotSupportedException(attributeString(id).view(), Op::get, true);
}

GenericIf::AttributeIteratorConst GenericIf::attributeIteratorKeyConst(
    AttributeId id, const Ptr<const GenericIf>&) const {
  throwOpNotSupportedException(attributeString(id).view(), Op::get, true);
}

// Passes this wrapper's constness on to the element's wrapper, so that walking a const wrapper
// asks for const elements.
Ptr<GenericIf> GenericIf::attributeIterator_iterObj(const AttributeIteratorConst& it) {
  IteratorObj* o = it.iteratorObj();
  return o ? o->obj(isConst_) : nullptr;
}

Ptr<const GenericIf> GenericIf::attributeIterator_iterObj(const AttributeIteratorConst& it) const {
  return const_cast<GenericIf*>(this)->attributeIterator_iterObj(it);
}

GenericIf::IteratorObj* GenericIf::attributeIterator_iterInc(
    const AttributeIteratorConst& it) const {
  if (IteratorObj* o = it.iteratorObj()) o->inc();
  return nullptr;
}

Ptr<const GenericIf> GenericIf::attributeIterator_iterKey(const AttributeIteratorConst& it) const {
  IteratorObj* o = it.iteratorObj();
  return o ? o->key() : nullptr;
}

GenericIf::IteratorObj* GenericIf::attributeIterator_iterClone(
    const AttributeIteratorConst& it) const {
  IteratorObj* o = it.iteratorObj();
  return o ? o->clone() : nullptr;
}

bool GenericIf::attributeIterator_nonNull(const AttributeIteratorConst& it) const {
  IteratorObj* o = it.iteratorObj();
  return o && o->nonNull();
}

GenericIf::IteratorObj* GenericIf::attributeIterator_iterDel(
    const AttributeIteratorConst& it) const {
  delete it.iteratorObj();
  return nullptr;
}

GenericIf::AttributeIteratorConst GenericIf::attributeIterator(AttributeId id) {
  return attributeIteratorConst(id);
}

GenericIf::AttributeIteratorConst GenericIf::attributeIteratorKey(AttributeId id,
                                                                  const Ptr<const GenericIf>& key) {
  return attributeIteratorKeyConst(id, key);
}

// -- reports and the gate --

void GenericIf::onAttribute(AttributeId id) {
  // The local reference keeps the client alive through its callback, even when the callback
  // replaces or clears client_.
  if (Ptr<Client> c = client_) c->onAttribute(*this, id);
}

void GenericIf::onAttribute(AttributeId id, const Ptr<const GenericIf>& key) {
  if (Ptr<Client> c = client_) c->onAttribute(*this, id, key);
}

// Folds changes into one pending id and answers true when the change was deferred. Changes to
// attributes 7, 7 and 9 go like this: the first enqueues the wrapper and stores 7, the second
// leaves 7, the third stores -1. An id of zero or less stores -1 at once. The caller reports
// directly only on false.
bool GenericIf::vekOnAttribute(AttributeId id, std::uint8_t* pendingCount) {
  ActivitySm* sm = actsm();
  if (!sm || !sm->defers(*this, id)) return false;
  // The count only needs to tell 0, 1 and more: it stops at the top instead of wrapping
  // back to a count that would lose the change.
  const AttributeId p = pendingAttributeId_;
  // Runs before any pending state changes: if the queue cannot grow and throws, the id is still 0
  // and the next change tries again.
  if (p == 0) sm->reactorEnq(Ptr<PtrInterface::NotifieeConst>(this));  // the first of a batch
  if (pendingCount && *pendingCount != 0xff) ++*pendingCount;
  if (p == 0) {
    pendingAttributeId_ = id > 0 ? id : -1;
  } else if (p > 0 && p != id) {
    pendingAttributeId_ = -1;  // more than one attribute: all, collections by their counts
  }
  return true;
}

ActivitySm* GenericIf::actsm() { return activitySm_.ptr(); }

ActivityConfig* GenericIf::activityPtr() const {
  return activitySm_ ? activitySm_->config() : nullptr;
}

void GenericIf::redispatch(ActivitySm* sm) {
  if (sm) sm->redispatch(*this);
}

// Reports only a single pending attribute. The -1 left by several different ones calls nothing
// here.
void GenericIf::handleNotification(ActivityConfig*) {
  const AttributeId p = pendingAttributeIdTake();
  if (p > 0) onAttribute(p);
}

void GenericIf::reportAttribute(AttributeId id) {
  if (vekOnAttribute(id, nullptr)) return;
  actsm();
  onAttribute(id);
}

void GenericIf::reportNothing(AttributeId id) {
  if (vekOnAttribute(id, nullptr)) return;
  actsm();
}

GenericIf::Client::~Client() = default;
void GenericIf::Client::onAttribute(GenericIf&, AttributeId) {}
void GenericIf::Client::onAttribute(GenericIf&, AttributeId, const Ptr<const GenericIf>&) {}

// ---------------------------------------------------------------------------------------
// Argument lists

namespace {

class ListType final : public VekType {
 public:
  ListType() : VekType(Name("List"), nullptr, nullptr, VekTypeFlags()) {
    sizeIs(sizeof(GenericIf::List));
    isValueIs(true);
    hasGenericIfSupportIs(true);
  }

  Ptr<GenericIf> genericIf(const void* value, bool isConst) const override {
    return GenericIf::List_::genericIfIs(
        value ? *static_cast<const GenericIf::List*>(value) : GenericIf::List(), isConst);
  }
  // Copies the list out of another wrapper into a new, changeable one; the constness asked for is
  // ignored. Both lists then share the same element wrappers.
  Ptr<GenericIf> genericIf(const GenericIf* list, bool) const override {
    const Ptr<const GenericIf> hold(list);
    const auto* l = dynamic_cast<const GenericIf::List_*>(list);
    if (!l) GenericIf::throwTypeException("Vek::GenericIf::List_");
    return GenericIf::List_::genericIfIs(l->list(), false);
  }
  using VekType::genericIf;
};

ListType* listTypeCache = nullptr;

}  // namespace

const VekType* GenericIf::List::_fwkType() { return lazyFwkType(listTypeCache, nullptr); }

// Taking the front only advances head_, so it shifts nothing; the emptied slots are reclaimed in
// bulk. With 40 elements the 20th call makes head_ 20, which is at least 16 and half of 40, so 20
// slots go and the other 20 move down. An empty list answers null, just like a stored null
// element, so ask empty() where that matters.
GenericIf::List::Element GenericIf::List::deq() {
  if (empty()) return nullptr;
  Element e = std::move(elements_[head_]);
  ++head_;
  if (head_ == elements_.size()) {
    elements_.clear();
    head_ = 0;
  } else if (head_ >= 16 && 2 * head_ >= elements_.size()) {
    // Each slot reclaimed here was freed by a dequeue of its own: amortised constant.
    elements_.erase(elements_.begin(), elements_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return e;
}

// Moves the list in only after the check, which still needs its elements. A throw here ends the
// construction.
GenericIf::List_::List_(List list, bool isConst) : GenericIf(isConst, true) {
  checkNesting(list);
  list_ = std::move(list);
}

GenericIf::List_::~List_() = default;

Ptr<GenericIf::List_> GenericIf::List_::genericIfIs(List list, bool isConst) {
  Ptr<List_> w = make<List_>(std::move(list), isConst);
  w->hasNotificationActiveIs(true);
  return w;
}

namespace {

// Null for a null element as well as for one that is not a list. Classes derived from List_ count
// as lists here, unlike in ListText.
const GenericIf::List_* asList(const GenericIf::List::Element& e) {
  return dynamic_cast<const GenericIf::List_*>(e.ptr());
}

// The nesting rules for the elements that a list (self) is to hold. Each distinct nested
// list is visited once per check, so a list that holds the same inner list at every
// level costs as much as the number of lists, not of paths.
class NestingCheck {
 public:
  explicit NestingCheck(const GenericIf::List_* self) : self_(self) {}

  // Throws when self is among the lists nested in inner (inner included).
  void noCycle(const GenericIf::List_* inner) {
    // Walks with an explicit stack, so long chains do not use up the call stack. Lists seen in an
    // earlier call are skipped, since that call already walked them to the end.
    if (!enter(inner)) return;
    while (!todo_.empty()) {
      const GenericIf::List_* l = todo_.back();
      todo_.pop_back();
      for (const GenericIf::List::Element& x : l->list()) {
        if (const GenericIf::List_* n = asList(x)) enter(n);
      }
    }
  }

  // Throws when inner, as an element of self, would nest lists more than
  // List_::maxDepth deep.
  void depthBounded(const GenericIf::List_* inner) { depth(inner, 2); }

 private:
  static constexpr std::size_t maxDepth = GenericIf::List_::maxDepth;

  // Queues l for the walk unless seen; self is the cycle.
  bool enter(const GenericIf::List_* l) {
    if (l == self_) throw RangeException("a generic argument list cannot contain itself");
    if (!seen_.insert(l).second) return false;
    todo_.push_back(l);
    return true;
  }

  [[noreturn]] static void tooDeep() {
    throw RangeException("generic argument lists nest more than " + std::to_string(maxDepth) +
                         " deep");
  }

  // The depth of the lists in l (1 for a list without lists in it), where l stands level
  // deep below self (self's elements at 2). The recursion stops at maxDepth.
  std::size_t depth(const GenericIf::List_* l, std::size_t level) {
    // A depth counts downward from the list itself, so it holds at whatever level the list turns
    // up again, and only the level must be added. A list at level 3 with depth 2 reaches level 3 -
    // 1 + 2 = 4, which must not exceed maxDepth.
    if (const auto it = depths_.find(l); it != depths_.end()) {
      if (level - 1 + it->second > maxDepth) tooDeep();
      return it->second;
    }
    std::size_t d = 1;
    for (const GenericIf::List::Element& x : l->list()) {
      const GenericIf::List_* inner = asList(x);
      if (!inner) continue;
      // Checked before going down, which keeps the recursion itself within maxDepth calls.
      if (level + 1 > maxDepth) tooDeep();
      d = std::max(d, 1 + depth(inner, level + 1));
    }
    depths_.emplace(l, d);
    return d;
  }

  const GenericIf::List_* self_;
  std::unordered_set<const GenericIf::List_*> seen_;
  std::vector<const GenericIf::List_*> todo_;
  std::unordered_map<const GenericIf::List_*, std::size_t> depths_;
};

}  // namespace

// Self-containment is looked for first, so that it is reported also for a list that
// would be too deep as well.
void GenericIf::List_::checkNesting(const List& list) const {
  std::vector<const List_*> inner;
  for (const List::Element& e : list) {
    if (const List_* l = asList(e)) inner.push_back(l);
  }
  // Without nested lists there is nothing to walk, so a flat list of any length costs one pass.
  if (inner.empty()) return;
  NestingCheck check(this);
  // One check object serves both loops, so an inner list held several times is walked once per
  // rule.
  for (const List_* l : inner) check.noCycle(l);
  for (const List_* l : inner) check.depthBounded(l);
}

// A refused list throws before the assignment and leaves the current one in place.
void GenericIf::List_::listIs(List list) {
  checkNesting(list);
  list_ = std::move(list);
}

const VekType* GenericIf::List_::type() const { return List::_fwkType(); }

void* GenericIf::List_::voidPtrIs(const VekType* t) const {
  if (t == List::_fwkType()) return const_cast<List*>(&list_);
  throwTypeException("List");
}

Ptr<GenericIf> GenericIf::List_::attributeOp(const AttributeOp& op,
                                             const Ptr<const GenericIf>& index,
                                             const Ptr<GenericIf>& value) {
  checkConst(op);
  // List operations all sit on attribute 0; the base turns the other ids into an unknown-attribute
  // error.
  if (op.attrId != 0) return GenericIf::attributeOp(op, index, value);
  switch (op.opId) {
    case Op::get: {
      const unsigned i = argument<unsigned>(index.ptr(), "vek_index");
      if (i >= list_.size()) {
        throw RangeException("generic argument list index " + std::to_string(i) + " beyond its " +
                             std::to_string(list_.size()) + " elements");
      }
      // The element itself is shared, not cloned, so a set through the result changes what the
      // list holds.
      return list_[i];
    }
    case Op::memberCount:
      return wrapValue(static_cast<unsigned>(list_.size()), isConst());
    case Op::enq: {
      // Only the new element is checked, since the ones already held were checked when they came
      // in. Null and plain values need no check and are queued as they are.
      if (const List_* inner = asList(value)) {
        NestingCheck check(this);
        check.noCycle(inner);
        check.depthBounded(inner);
      }
      list_.enq(value);
      return nullptr;
    }
    case Op::deq:
      return list_.deq();
    default:
      throwOpNotSupportedException("List", op.opId, false);
  }
}

namespace {

// The text form of a list. Lists of exactly List_ are written in place; other elements by
// their own strRep(), taken once per distinct element. The size is known before anything
// is written: each distinct list is measured once, so a refused text costs as much as
// the number of lists and elements, not of the bytes it would have.
class ListText {
 public:
  static constexpr std::size_t maxSize = GenericIf::List_::maxTextSize;

  explicit ListText(const GenericIf::List_* root) : root_(root) {}

  std::string text() {
    std::string out;
    // The measured size is exact, so write() never has to grow the string, and a text over the
    // limit is refused before this allocation.
    out.reserve(measure());
    write(out);
    return out;
  }

 private:
  // One list being walked, on a stack of its own instead of the call stack. next is the element to
  // go on with once a nested list is done.
  struct Frame {
    const GenericIf::List_* owner;
    std::size_t next;
    std::size_t size;  // measuring: the bytes so far; writing: the offset of its "["
  };

  // Matches the exact class: one derived from List_ may have its own strRep() and is treated as a
  // plain element.
  static const GenericIf::List_* nestedList(const GenericIf* g) {
    return g && typeid(*g) == typeid(GenericIf::List_) ? static_cast<const GenericIf::List_*>(g)
                                                       : nullptr;
  }

  [[noreturn]] static void tooLong() {
    throw RangeException("the text form of a generic argument list exceeds " +
                         std::to_string(maxSize) + " bytes");
  }

  // The cache makes write() use the very text that measure() counted, even if strRep() would
  // answer differently by then. The reference stays valid as the map grows, because unordered_map
  // does not move its elements when it rehashes.
  const std::string& elementText(const GenericIf* g) {
    auto it = elementTexts_.find(g);
    if (it == elementTexts_.end()) {
      String8 t = g->strRep();
      elementBytes_ += t.size();
      if (elementBytes_ > maxSize) tooLong();  // each distinct element is written once at least
      it = elementTexts_.emplace(g, std::string(t.view())).first;
    }
    return it->second;
  }

  // The size of the whole text. A list met again while it is open contains itself (its
  // text would have no end).
  std::size_t measure() {
    // Starts at 1 for the opening bracket. For [1, null, [2]] with element texts 1 and 2 the sum
    // runs 1 + 1, then 2 + 4 for the separator and null, 2 for the next separator, 3 for the inner
    // list and 1 for the closing bracket: 14 bytes.
    std::vector<Frame> open{{root_, 0, 1}};
    std::unordered_set<const GenericIf::List_*> active{root_};
    for (;;) {
      Frame& f = open.back();
      const GenericIf::List& l = f.owner->list();
      if (f.next == l.size()) {
        const std::size_t size = f.size + 1;
        if (size > maxSize) tooLong();
        // A closed list leaves active, so only lists on the way down from the root count as open;
        // met again side by side, it is answered from sizes_.
        active.erase(f.owner);
        sizes_.emplace(f.owner, size);
        open.pop_back();
        if (open.empty()) return size;
        open.back().size += size;
      } else {
        if (f.next != 0) f.size += 2;
        const GenericIf* g = l[f.next++].ptr();
        if (!g) {
          f.size += 4;
        } else if (const GenericIf::List_* inner = nestedList(g)) {
          if (const auto it = sizes_.find(inner); it != sizes_.end()) {
            f.size += it->second;
          } else {
            if (!active.insert(inner).second) tooLong();
            open.push_back({inner, 0, 1});
            // push_back may have moved the frames, so f must not be touched again; the loop
            // fetches the new top.
            continue;
          }
        } else {
          f.size += elementText(g).size();
        }
      }
      // Uses open.back() because f may belong to a frame just popped. Checking after every element
      // stops the walk soon after the limit is passed.
      if (open.back().size > maxSize) tooLong();
    }
  }

  // Writes the measured text into out, which has room for it; a nested list's finished
  // text is copied where it recurs.
  void write(std::string& out) {
    // The offset and length of each finished list's text in out.
    std::unordered_map<const GenericIf::List_*, std::pair<std::size_t, std::size_t>> written;
    // There is no cycle test here: measure() has run first and refuses a list that contains
    // itself.
    std::vector<Frame> open{{root_, 0, 0}};
    out += '[';
    while (!open.empty()) {
      Frame& f = open.back();
      const GenericIf::List& l = f.owner->list();
      if (f.next == l.size()) {
        out += ']';
        // In [1, [2]] the inner list opens at offset 4 and the text is 7 bytes long after its
        // closing bracket, so it is kept as offset 4 and length 3.
        written.emplace(f.owner, std::pair(f.size, out.size() - f.size));
        open.pop_back();
        continue;
      }
      if (f.next != 0) out += ", ";
      const GenericIf* g = l[f.next++].ptr();
      if (!g) {
        out += "null";
      } else if (const GenericIf::List_* inner = nestedList(g)) {
        if (const auto it = written.find(inner); it != written.end()) {
          out.append(out, it->second.first, it->second.second);
        } else {
          open.push_back({inner, 0, out.size()});
          out += '[';
        }
      } else {
        out += elementText(g);
      }
    }
  }

  const GenericIf::List_* root_;
  std::unordered_map<const GenericIf::List_*, std::size_t> sizes_;
  std::unordered_map<const GenericIf*, std::string> elementTexts_;
  std::size_t elementBytes_ = 0;
};

}  // namespace

String8 GenericIf::List_::strRep() const { return String8(ListText(this).text()); }

Ptr<GenericIf> GenericIf::List_::clone() { return genericIfIs(list_, isConst()); }

// Reads from a copy, so later changes to the argument's list do not disturb the walk, and the
// elements stay counted for as long as the reader holds them. A null or non-list argument is a
// type error.
GenericIf::ListReader::ListReader(const GenericIf* arg) {
  const auto* l = dynamic_cast<const List_*>(arg);
  if (!l) throwTypeException("Vek::GenericIf::List_");
  list_ = *static_cast<const List*>(checkedValue(l->voidPtrIs(List::_fwkType()), l));
}

// A missing element and a null one give the same error. The pointer carries no reference of its
// own and is kept alive by the reader's list, and pos_ advances only on success.
const GenericIf* GenericIf::ListReader::nextElement(std::string_view argName) {
  if (pos_ >= list_.size()) throwTypeException(argName);
  const GenericIf* e = list_[pos_].ptr();
  if (!e) throwTypeException(argName);
  ++pos_;
  return e;
}

// Belongs after the last nextElement(): what remains unread is surplus. Without this call extra
// arguments would pass unnoticed.
void GenericIf::ListReader::end(std::string_view text) const {
  if (pos_ < list_.size()) throwUnknownArgException(text);
}

// ---------------------------------------------------------------------------------------
// Iterator values

GenericIf::IteratorObj::~IteratorObj() = default;

// Each iterator owns its own object, so a copy asks the wrapper for a clone; sharing the pointer
// would delete it twice.
GenericIf::AttributeIteratorConst::AttributeIteratorConst(const AttributeIteratorConst& o)
    : wrapper_(o.wrapper_), id_(o.id_) {
  if (o.obj_ && wrapper_) obj_ = wrapper_->attributeIterator_iterClone(o);
}

GenericIf::AttributeIteratorConst::~AttributeIteratorConst() {
  if (!obj_) return;
  if (wrapper_) {
    wrapper_->attributeIterator_iterDel(*this);
  } else {
    delete obj_;
  }
}

bool GenericIf::AttributeIteratorConst::nonNull() const {
  return wrapper_ && wrapper_->attributeIterator_nonNull(*this);
}

// At the end, or without a wrapper, this does nothing, so an extra increment does no harm.
GenericIf::AttributeIteratorConst& GenericIf::AttributeIteratorConst::operator++() {
  if (nonNull()) wrapper_->attributeIterator_iterInc(*this);
  return *this;
}

Ptr<const GenericIf> GenericIf::AttributeIteratorConst::key() const {
  return wrapper_ ? wrapper_->attributeIterator_iterKey(*this) : nullptr;
}

Ptr<GenericIf> GenericIf::AttributeIteratorConst::obj() const {
  if (!wrapper_) return nullptr;
  return const_cast<GenericIf*>(wrapper_.ptr())->attributeIterator_iterObj(*this);
}

// ---------------------------------------------------------------------------------------
// Wrappers of counted objects and entities

GenericIfPtrInterface::~GenericIfPtrInterface() = default;

String8 GenericIfPtrInterface::strRep() const {
  return obj() ? String8(typeName()) : String8("null");
}

GenericIfEntity::~GenericIfEntity() = default;

namespace {

struct FrameworkAttr {
  const char* name;
  AttributeId id;
};

// Searched both by id and by name, so a framework attribute belongs here and also in the switch of
// attributeOp, whose default branch takes whatever the cases leave.
constexpr FrameworkAttr frameworkAttrs[] = {
    {"fwkKey", fwkKeyAttrId},
    {"name", entityNameAttrId},
    {"parent", entityParentAttrId},
    {"fullName", entityFullNameAttrId},
    {"isNondestructing", isNondestructingAttrId},
    {"vekHasAttrLogInterface", vekHasAttrLogInterfaceAttrId},
};

}  // namespace

const Entity& GenericIfEntity::entity() const {
  const Entity* e = obj();
  if (!e) throwNullObjectException(typeName());
  return *e;
}

Entity& GenericIfEntity::entity() {
  Entity* e = obj();
  if (!e) throwNullObjectException(typeName());
  return *e;
}

void GenericIfEntity::entityIs(const Entity* e) {
  const PtrInterface* old = notifier();
  if (e != old) {
    PtrInterface::NotifieeConst::notifierIs(Ptr<const PtrInterface>(e));
    if (isWeakReference()) {  // the base counts; a weak wrapper holds no reference
      if (old) old->newRef();
      if (e) e->deleteRef();
    }
  }
  vekRegisteredIs(false);
}

// The checks run from the attribute to the index, the operation and the argument, and the wrapped
// entity is asked for last. A wrong call is therefore reported as such even when the wrapper holds
// no object.
Ptr<GenericIf> GenericIfEntity::attributeOp(const AttributeOp& op,
                                            const Ptr<const GenericIf>& index,
                                            const Ptr<GenericIf>& value) {
  checkConst(op);
  const char* attr = nullptr;
  for (const FrameworkAttr& a : frameworkAttrs) {
    if (a.id == op.attrId) attr = a.name;
  }
  if (!attr) throwUnknownAttrException(typeName(), op.attrId);
  noIndex(index.ptr(), attr);
  // The one attribute that takes a set; every other framework attribute answers get alone.
  const bool settable = op.attrId == isNondestructingAttrId;
  if (op.opId != Op::get && !(settable && op.opId == Op::set)) {
    throwOpNotSupportedException(attr, op.opId, false);
  }
  if (op.opId == Op::set) {
    const bool b = argument<bool>(value.ptr(), attr);
    entity().isNondestructingIs(b);
    return nullptr;
  }
  const Entity& e = entity();
  switch (op.attrId) {
    case fwkKeyAttrId:
    case entityNameAttrId:
      return wrapValue(e.name(), isConst());
    case entityParentAttrId:
      return wrapObj(const_cast<Entity*>(e.rawParent()), isConst());
    case entityFullNameAttrId:
      return wrapValue(e.fullName(), isConst());
    case isNondestructingAttrId:
      return wrapValue(e.isNondestructing(), isConst());
    default:
      // Only vekHasAttrLogInterface gets here, as the table lookup has already refused ids without
      // a case.
      return wrapValue(e.vekHasAttrLogInterface(), isConst());
  }
}

AttributeId GenericIfEntity::attributeId(String8 name) const {
  if (const VekType* t = type()) {
    if (Ptr<const VekAttr> a = t->typeAttr()->attr(Name(name))) return a->attributeId();
  }
  for (const FrameworkAttr& a : frameworkAttrs) {
    if (name == a.name) return a.id;
  }
  // The base searches the same type again without success and throws the unknown-attribute error.
  return GenericIf::attributeId(name);
}

String8 GenericIfEntity::attributeString(AttributeId id) const {
  if (const VekType* t = type()) {
    for (const Ptr<VekAttr>& a : t->typeAttr()->attrs()) {
      if (a->attributeId() == id) return String8(a->name());
    }
  }
  for (const FrameworkAttr& a : frameworkAttrs) {
    if (a.id == id) return String8(a.name);
  }
  return String8(std::to_string(id));
}

String8 GenericIfEntity::strRep() const {
  const Entity* e = obj();
  return e ? valueToStrep(e->fullName()) : String8("null");
}

GenericIfDir::GenericIfDir(const Ptr<Dir>& dir, bool isConst) : GenericIfEntity(isConst) {
  notifierIs(dir);
}

GenericIfDir::~GenericIfDir() { isWeakReferenceIs(false); }

// An object that is not a Dir becomes null in the cast and gives an empty wrapper rather than an
// error.
Ptr<GenericIfDir> GenericIfDir::genericIfIs(PtrInterface* obj, bool isConst) {
  Ptr<GenericIfDir> w = make<GenericIfDir>(Ptr<Dir>(dynamic_cast<Dir*>(obj)), isConst);
  w->hasNotificationActiveIs(true);
  return w;
}

void GenericIfDir::notifierIs(const Ptr<const PtrInterface>& p) {
  entityIs(dynamic_cast<const Dir*>(p.ptr()));
}

const VekType* GenericIfDir::type() const { return Dir::_fwkType(); }

void* GenericIfDir::voidPtrIs(const VekType* t) const {
  if (t && (t == Dir::_fwkType() || t == Entity::_fwkType() || t == PtrInterface::_fwkType())) {
    return const_cast<Dir*>(obj());
  }
  throwTypeException("Dir");
}

// The unchecked cast holds because notifierIs() lets in only a Dir or null.
const Dir* GenericIfDir::obj() const { return static_cast<const Dir*>(notifier()); }
Dir* GenericIfDir::obj() { return const_cast<Dir*>(static_cast<const Dir*>(notifier())); }

Ptr<GenericIf> GenericIfDir::clone() { return genericIfIs(obj(), isConst()); }

// ---------------------------------------------------------------------------------------
// Builtin wrappers

template <class T>
GenericIfBuiltin<T>::GenericIfBuiltin(T value, bool isConst) : Base(std::move(value), isConst) {}

template <class T>
GenericIfBuiltin<T>::~GenericIfBuiltin() = default;

// Comparisons are tried first, and a null result means that the operation was not one. Pointers
// get the unordered variant.
template <class T>
Ptr<GenericIf> GenericIfBuiltin<T>::attributeOp(const GenericIf::AttributeOp& op,
                                                const Ptr<const GenericIf>& index,
                                                const Ptr<GenericIf>& value) {
  this->checkConst(op);
  if (op.attrId != 0) GenericIf::throwUnknownAttrException(this->typeName(), op.attrId);
  constexpr bool ordered = !std::is_pointer_v<T>;
  if (Ptr<GenericIf> r = this->template comparison<ordered>(op.opId, index.ptr())) return r;
  switch (op.opId) {
    case Op::get:
      return this->clone();
    case Op::set:
      // The argument is converted to T before anything is stored, so a wrong one leaves the value
      // as it was.
      this->valIs(GenericIf::argument<T>(value.ptr(), this->type(), this->typeName()));
      return nullptr;
    default:
      GenericIf::throwOpNotSupportedException(this->typeName(), op.opId, false);
  }
}

// A pointer prints as its address in hexadecimal, 31 as 0x1f, and a null one as null; the other
// types use valueToStrep().
template <class T>
String8 GenericIfBuiltin<T>::strRep() const {
  if constexpr (std::is_pointer_v<T>) {
    if (!this->value()) return String8("null");
    return format("0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(this->value()));
  } else {
    return valueToStrep(this->value());
  }
}

// The member templates are defined here, not in a header, so they are instantiated for just these
// types; a further one needs its own line in this list.
template class GenericIfBuiltin<bool>;
template class GenericIfBuiltin<double>;
template class GenericIfBuiltin<unsigned int>;
template class GenericIfBuiltin<int>;
template class GenericIfBuiltin<String8>;
template class GenericIfBuiltin<Name>;
template class GenericIfBuiltin<void*>;

}  // namespace Vek
