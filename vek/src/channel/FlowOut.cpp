/*
 * Holds the state of an outgoing attribute-log flow between steps: a bookmark, the cursor of a
 * text with its attribute id, and the attributes whose abort is pending. Bookmark and cursor are
 * single slots, so a second one is refused with an exception, and taking the cursor out frees its
 * slot.
 */
#include <Vek/Channel/FlowOut.h>

#include <algorithm>
#include <string>

namespace Vek::NboAttrLog {

FlowOut::FlowOut(const Ptr<Out>& out, const Ptr<Entity::VekNboAttrLogSa>& adapter,
                 const ConnectDesc& desc, bool flag, AttributeId start)
    : out_(out), adapter_(adapter.ptr()), desc_(desc), start_(start), flag_(flag) {}

FlowOut::~FlowOut() = default;

void FlowOut::secondBookmark() {
  throw InternalException("attribute-log flow holds a bookmark already; a second one is refused");
}

void FlowOut::badBookmark(const std::type_info& wanted) const {
  // This test comes first because an empty holder has no useful type to name in the second
  // message.
  if (!bookmark_.has_value()) {
    throw InternalException("attribute-log flow holds no bookmark to take back");
  }
  throw InternalException(std::string("attribute-log flow's bookmark is a ") +
                          bookmark_.type().name() + ", not the " + wanted.name() + " asked for");
}

void FlowOut::vekFlowOutValueEnq(const TextCursor& c, AttributeId aid) {
  if (cursor_) {
    throw InternalException("attribute-log flow holds the text cursor of attribute " +
                            std::to_string(cursorAttrId_) + " already; a second one (attribute " +
                            std::to_string(aid) + ") is refused");
  }
  cursor_ = c;
  cursorAttrId_ = aid;
}

std::optional<TextCursor> FlowOut::vekFlowOutValueDeq() noexcept {
  std::optional<TextCursor> c = std::move(cursor_);
  // A moved-from optional still has a value, so without the reset the next enqueue would be
  // refused.
  cursor_.reset();
  cursorAttrId_ = 0;
  return c;
}

void FlowOut::pendingAbortIs(AttributeId id) {
  // Each id is listed at most once, which is why pendingAbortDel can stop at the first match.
  if (!pendingAbort(id)) aborts_.push_back(id);
}

void FlowOut::pendingAbortDel(AttributeId id) noexcept {
  auto it = std::find(aborts_.begin(), aborts_.end(), id);
  if (it != aborts_.end()) aborts_.erase(it);
}

bool FlowOut::pendingAbort(AttributeId id) const noexcept {
  return std::find(aborts_.begin(), aborts_.end(), id) != aborts_.end();
}

bool FlowOut::hasDirtyAttributes() const { return !aborts_.empty() || cursor_.has_value(); }

}  // namespace Vek::NboAttrLog
