#include <Vek/Channel/FlowIn.h>

#include <string>

#include <Vek/Exception.h>

namespace Vek::NboAttrLog {

void PartialText::append(const TextSlice& slice) {
  const std::size_t n = slice.bytes.size();
  if (n > limit_ - bytes_.size()) {
    throw AttrLogRecordException("attribute-log text of more than " + std::to_string(limit_) +
                                 " bytes refused: " + std::to_string(bytes_.size()) +
                                 " received, a slice of " + std::to_string(n) + " more");
  }
  bytes_.append(slice.bytes.view());
  outstanding_ = !slice.last;
}

In& operator>>(In& in, PartialText& text) {
  text.append(in.nextTextSlice());
  return in;
}

FlowIn::~FlowIn() = default;

PartialText* FlowIn::partial(AttributeId aid) noexcept {
  auto it = partials_.find(aid);
  return it == partials_.end() ? nullptr : &it->second;
}

PartialText& FlowIn::partialIs(AttributeId aid) { return partials_.try_emplace(aid).first->second; }

void FlowIn::partialDel(AttributeId aid) noexcept { partials_.erase(aid); }

}  // namespace Vek::NboAttrLog
