/*
 * Keeps a process-wide table of named objects behind a mutex and turns names in text back into
 * pointers. objectRefIs adds, replaces or removes an entry; the sequenceToValueOfPtr overloads
 * parse a name, look it up and, for an Entity, check the object's type. The caller's cursor
 * advances only when that succeeds.
 */
#include <Vek/ObjectRef.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace Vek {

namespace {

struct RefTable {
  std::mutex mutex;
  std::unordered_map<String8, Ptr<PtrInterface>> byName;
};

// Never destroyed: objects may be looked up from static destructors.
RefTable& refTable() {
  static RefTable* table = new RefTable();
  return *table;
}

bool isSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void objectRefIs(const String8& name, const Ptr<PtrInterface>& obj) {
  if (name.empty()) throw RangeException("objectRefIs: empty name");
  // The parser reads an unquoted null as the null pointer, so an object of that name could not be
  // reached that way.
  if (name == "null") throw RangeException("objectRefIs: null names no object");
  RefTable& t = refTable();
  // Declared before the lock and so destroyed after it: an object's destructor may call back into
  // the table without deadlock.
  Ptr<PtrInterface> old;  // released outside the lock
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!obj) {
    auto it = t.byName.find(name);
    if (it == t.byName.end()) return;
    old = std::move(it->second);
    t.byName.erase(it);
    return;
  }
  Ptr<PtrInterface>& slot = t.byName[name];
  old = std::move(slot);
  slot = obj;
}

Ptr<PtrInterface> objectRef(const String8& name) {
  RefTable& t = refTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.byName.find(name);
  return it == t.byName.end() ? nullptr : it->second;
}

// Swaps the table out under the lock and destroys the objects afterwards; destructors that look up
// names see them already gone.
void objectRefDelAll() noexcept {
  RefTable& t = refTable();
  std::unordered_map<String8, Ptr<PtrInterface>> old;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    old.swap(t.byName);
  }
}

Ptr<PtrInterface> sequenceToValueOfPtr(TextIter& cur, const TextIter& end, PtrInterface*) {
  TextIter p = cur;
  while (p != end && isSpace(*p)) ++p;
  // Only a bare null is the null pointer; in quotes it is looked up like any other name.
  const bool quoted = p != end && (*p == '\'' || *p == '"');
  TextIter after = cur;
  const String8 name = sequenceToValue(after, end, static_cast<String8*>(nullptr));
  if (!quoted && name == "null") {
    cur = after;
    return nullptr;
  }
  Ptr<PtrInterface> o = objectRef(name);
  if (!o) {
    throw RangeException(format("no object is named %s%s", valueToStrep(name).c_str(),
                                TextScope::columnOf(p).c_str())
                             .string());
  }
  cur = after;
  return o;
}

Ptr<Entity> sequenceToValueOfPtr(TextIter& cur, const TextIter& end, Entity*) {
  const TextIter start = cur;
  Ptr<PtrInterface> o = sequenceToValueOfPtr(cur, end, static_cast<PtrInterface*>(nullptr));
  if (!o) return nullptr;
  if (auto* e = dynamic_cast<Entity*>(o.ptr())) return Ptr<Entity>(e);
  // The lookup has already moved the cursor past the name, so it is put back before the throw.
  cur = start;
  cannotConvert(start, end, Entity::_fwkType());
}

// Always throws; the position skips leading spaces to point at the name itself.
void cannotConvert(TextIter cur, const TextIter& end, const VekType* type) {
  TextIter p = cur;
  while (p != end && isSpace(*p)) ++p;
  const std::string typeName = type ? type->name().string() : std::string("object of that type");
  throw RangeException(
      format("the object named%s is not a %s", TextScope::columnOf(p).c_str(), typeName.c_str())
          .string());
}

}  // namespace Vek
