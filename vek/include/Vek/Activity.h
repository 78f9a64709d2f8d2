// Activities: the framework's deferred-delivery contexts of reactors.
#pragma once

#include <Vek/PtrInterface.h>

namespace Vek {

// The configuration of one activity. Objects that deliver notifications through an
// activity name it by a (possibly null) pointer to this.
class VEK_EXPORT ActivityConfig : public VFPtrInterface {
 public:
  ActivityConfig() noexcept = default;
  ~ActivityConfig() override;

  // The framework's descriptor of activity configurations (Registry.h).
  static const VekType* _fwkType();
};

}  // namespace Vek
