// Deferred output of one stream adapter on one connection.
//
// A FlowOut remembers what an adapter still owes its peer while the connection cannot
// take it: the attribute the flow stands at, a few data bits, one saved collection
// position (the bookmark), one saved text cursor with the attribute it belongs to, and
// the aborts the framework still has to send. Each entity type's adapter derives its own
// FlowOut with the type's dirty word and dirty-key maps; the demultiplexer makes flows
// through the adapter's flowOutIs and resumes them when the output has room again.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <typeinfo>
#include <vector>

#include <Vek/Entity.h>
#include <Vek/Exception.h>
#include <Vek/Export.h>
#include <Vek/NboAttrLog.h>
#include <Vek/Ptr.h>
#include <Vek/String.h>
#include <Vek/Types.h>

namespace Vek {

// The path of an entity in a connection's naming; empty for "this side's default".
class VEK_EXPORT EntityUriPath {
 public:
  EntityUriPath() = default;
  explicit EntityUriPath(String8 path) : path_(std::move(path)) {}

  const String8& path() const noexcept { return path_; }
  bool empty() const noexcept { return path_.empty(); }
  friend bool operator==(const EntityUriPath&, const EntityUriPath&) = default;

 private:
  String8 path_;
};

// What a flow connects: the local and the remote path. The outbound hooks pass two
// empty paths.
struct VEK_EXPORT ConnectDesc {
  ConnectDesc() = default;
  ConnectDesc(EntityUriPath l, EntityUriPath r) : local(std::move(l)), remote(std::move(r)) {}

  EntityUriPath local;
  EntityUriPath remote;
  friend bool operator==(const ConnectDesc&, const ConnectDesc&) = default;
};

namespace NboAttrLog {

class VEK_EXPORT FlowOut : public VFPtrInterface {
 public:
  // Data bits.
  static constexpr std::uint8_t skipResyncBit = 0x04;        // treat collections as synced
  static constexpr std::uint8_t referencePendingBit = 0x10;  // a reference waits for an id
  static constexpr std::uint8_t walkAgainBit = 0x20;         // a change landed behind a paused walk
  // The start attribute of a flow that owes nothing.
  static constexpr AttributeId owesNothing = 0x7fffffff;

  // The adapter is held without a reference: it owns its flow.
  FlowOut(const Ptr<Out>& out, const Ptr<Entity::VekNboAttrLogSa>& adapter, const ConnectDesc& desc,
          bool flag, AttributeId start);
  ~FlowOut() override;

  const Ptr<Out>& out() const noexcept { return out_; }
  Entity::VekNboAttrLogSa* streamAdapter() const noexcept { return adapter_; }
  // Called by the adapter as it goes; the flow then belongs to no adapter.
  void vekStreamAdapterDetach() noexcept { adapter_ = nullptr; }
  const ConnectDesc& connectDesc() const noexcept { return desc_; }
  bool flag() const noexcept { return flag_; }
  AttributeId start() const noexcept { return start_; }

  // The attribute the flow stands at.
  AttributeId attrId() const noexcept { return attrId_; }
  void attrIdIs(AttributeId id) noexcept { attrId_ = id; }

  std::uint8_t vekDataBits() const noexcept { return dataBits_; }
  void vekDataBitsIs(std::uint8_t bits) noexcept { dataBits_ = bits; }

  // The bookmark: one saved position of the collection whose walk stopped, with the
  // attribute the flow stood at when it was saved. Saving a second one throws
  // InternalException; taking one back empties it.
  bool hasBookmark() const noexcept { return bookmark_.has_value(); }
  AttributeId bookmarkAttrId() const noexcept { return bookmarkAttrId_; }
  template <class K>
  void vekFlowOutBookmarkEnq(const K& key) {
    if (bookmark_.has_value()) secondBookmark();
    bookmark_ = key;
    bookmarkAttrId_ = attrId_;
  }
  // The saved position; InternalException when none is saved or it is of another type
  // (the bookmark stays then).
  template <class K>
  K vekFlowOutBookmarkDeq() {
    const K* k = std::any_cast<K>(&bookmark_);
    if (!k) badBookmark(typeid(K));
    K out = *k;
    bookmarkIs(nullptr);
    return out;
  }
  // The saved position without taking it back; null when none of type K is saved.
  template <class K>
  const K* vekFlowOutBookmark() const noexcept {
    return std::any_cast<K>(&bookmark_);
  }
  // Drops the bookmark, if any.
  void bookmarkIs(std::nullptr_t) noexcept {
    bookmark_.reset();
    bookmarkAttrId_ = 0;
  }

  // The saved text cursor of a text sent in part, with its attribute. Saving a second
  // one throws InternalException.
  const TextCursor* valueIter() const noexcept { return cursor_ ? &*cursor_ : nullptr; }
  AttributeId valueIterAttrId() const noexcept { return cursorAttrId_; }
  void vekFlowOutValueEnq(const TextCursor& c, AttributeId aid);
  // Takes the saved cursor back; empty when none is saved.
  std::optional<TextCursor> vekFlowOutValueDeq() noexcept;

  // Keys still to be sent of the value in transit (1 while a text is in transit).
  unsigned outstandingKeys() const noexcept { return outstandingKeys_; }
  void outstandingKeysIs(unsigned n) noexcept { outstandingKeys_ = n; }

  // Pending aborts: attributes whose resynchronisation the peer must discard. Only the
  // framework adds them; the resume sends one abort marker each and removes it.
  void pendingAbortIs(AttributeId id);
  void pendingAbortDel(AttributeId id) noexcept;
  bool pendingAbort(AttributeId id) const noexcept;
  // A copy, in the order they were added, so that the walk may remove entries.
  std::vector<AttributeId> pendingAborts() const { return aborts_; }

  // True while the flow owes anything. The base owes its pending aborts and a text in
  // transit; each type's FlowOut adds its dirty word and maps.
  virtual bool hasDirtyAttributes() const;
  // Whether the flow must stay on its demultiplexer's schedule: it has dirty attributes,
  // a saved bookmark or a reference waiting for its target's id.
  bool owesAnything() const {
    return (dataBits_ & referencePendingBit) != 0 || bookmark_.has_value() || hasDirtyAttributes();
  }

 private:
  [[noreturn]] static void secondBookmark();
  [[noreturn]] void badBookmark(const std::type_info& wanted) const;

  Ptr<Out> out_;
  Entity::VekNboAttrLogSa* adapter_;
  ConnectDesc desc_;
  std::any bookmark_;
  std::optional<TextCursor> cursor_;
  std::vector<AttributeId> aborts_;
  AttributeId start_;
  AttributeId attrId_ = 0;
  AttributeId bookmarkAttrId_ = 0;
  AttributeId cursorAttrId_ = 0;
  unsigned outstandingKeys_ = 0;
  std::uint8_t dataBits_ = 0;
  bool flag_;
};

}  // namespace NboAttrLog
}  // namespace Vek
