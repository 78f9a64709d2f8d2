// The names of the platform layer that the test doubles use unqualified.
#pragma once

#include <Vek/Channel/Demuxer.h>

namespace VekTest {

using Vek::AttributeId;
using Vek::ConnectDesc;
using Vek::Entity;
using Vek::EntityId;
using Vek::Name;
using Vek::Ptr;
using Vek::PtrInterface;
using Vek::ValidPtr;
using Vek::VekType;
namespace NboAttrLog = Vek::NboAttrLog;

}  // namespace VekTest
