// Base of the attribute-log stream adapters: reactors that stand at the head of their
// entity's reactor list.
#pragma once

#include <Vek/Entity.h>

namespace Vek {

class VEK_EXPORT StreamAdapter : public PtrInterface::NotifieeConst {
 public:
  static constexpr Vek_BitSet notificationBitMask() noexcept { return 0xfa8fffffu; }
  static constexpr Vek_BitSet inheritedFlagsMask() noexcept { return 0xffffc3cfu; }

  bool isStreamAdapter() const override;
};

class VEK_EXPORT Entity::VekNboAttrLogSa : public StreamAdapter {
 public:
  VekNboAttrLogSa(Vek_BitSet flags, PtrInterface* msgChannelEntry) noexcept;
  ~VekNboAttrLogSa() override;

  // The message-channel entry given at construction; may be null.
  PtrInterface* msgChannelEntry() const noexcept { return msgChannelEntry_; }

 private:
  PtrInterface* msgChannelEntry_;
};

}  // namespace Vek
