/*
 * Collects attribute texts that arrive in slices, one partial text for each attribute id, and
 * keeps count of the bytes held. Each change to a stored text passes its size before and after to
 * bytesChange, which adjusts this flow's count and, where total_ is set, a shared total too.
 * Destruction takes the remaining bytes out of that total.
 */
#include <Vek/Channel/FlowIn.h>

#include <string>
#include <utility>

#include <Vek/Exception.h>

namespace Vek::NboAttrLog {

void textSizeCheck(std::size_t size, std::string_view attribute) {
  if (size <= maxTextSize) return;
  throw RangeException(std::string(attribute) + ": a text of " + std::to_string(size) +
                       " bytes is longer than the limit of " + std::to_string(maxTextSize) +
                       " bytes");
}

// outstanding_ is set before anything can throw, so a refused text still learns when its last
// slice has come. The limit test subtracts instead of adding, which cannot overflow: with a limit
// of 10 and 8 bytes held, a slice of 3 is refused because 3 > 2.
void PartialText::append(const TextSlice& slice) {
  outstanding_ = !slice.last;
  if (dropped_) return;
  const std::size_t n = slice.bytes.size();
  if (n > limit_ - bytes_.size()) {
    const std::size_t held = bytes_.size();
    std::string().swap(bytes_);
    dropped_ = true;
    throw AttrLogRecordException("attribute-log text of more than " + std::to_string(limit_) +
                                 " bytes refused: " + std::to_string(held) +
                                 " received, a slice of " + std::to_string(n) +
                                 " more; the text is dropped up to its last slice");
  }
  bytes_.append(slice.bytes.view());
}

In& operator>>(In& in, PartialText& text) {
  text.append(in.nextTextSlice());
  return in;
}

FlowIn::~FlowIn() { bytesChange(bytes_, 0); }

void FlowIn::bytesChange(std::size_t before, std::size_t after) noexcept {
  bytes_ = bytes_ - before + after;
  if (total_) *total_ = *total_ - before + after;
}

const PartialText* FlowIn::partial(AttributeId aid) const noexcept {
  auto it = partials_.find(aid);
  return it == partials_.end() ? nullptr : &it->second;
}

const PartialText& FlowIn::partialAppend(AttributeId aid, const TextSlice& slice) {
  PartialText& t = partials_.try_emplace(aid).first->second;
  const std::size_t before = t.size();
  try {
    t.append(slice);
  } catch (...) {
    // A refused slice empties the text before it throws, so the count is corrected here too: 8
    // bytes held leave as (8, 0).
    bytesChange(before, t.size());
    throw;
  }
  bytesChange(before, t.size());
  return t;
}

void FlowIn::partialIs(AttributeId aid, PartialText text) {
  PartialText& t = partials_.try_emplace(aid).first->second;
  bytesChange(t.size(), text.size());
  t = std::move(text);
}

void FlowIn::partialDel(AttributeId aid) noexcept {
  auto it = partials_.find(aid);
  if (it == partials_.end()) return;
  bytesChange(it->second.size(), 0);
  partials_.erase(it);
}

}  // namespace Vek::NboAttrLog
