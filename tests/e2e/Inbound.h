// Whether the model's stream adapters apply what they receive and resume what they owe.
//
// The base stream adapter counts and skips every received record and owes nothing from
// handleAttrFlowOut; a type's generated adapter applies records once it declares its own
// handleAttrDeserialization, and resumes deferred output once it declares its own
// handleAttrFlowOut. A member inherited unchanged has the base's member-pointer type.
#pragma once

#include <type_traits>

#include <Stage/AttrLog/AgentConfig.h>
#include <Stage/AttrLog/Config.h>
#include <Stage/AttrLog/EventConfig.h>
#include <Stage/AttrLog/FatalError.h>
#include <Stage/AttrLog/FatalErrorGlobalConfig.h>
#include <Stage/AttrLog/InstanceLog.h>
#include <Stage/AttrLog/InstanceStatus.h>
#include <Stage/AttrLog/Log.h>
#include <Stage/AttrLog/Progress.h>
#include <Stage/AttrLog/ProgressDir.h>
#include <Stage/AttrLog/StageGlobalConfig.h>
#include <Stage/AttrLog/StageStatus.h>
#include <Stage/AttrLog/Status.h>

namespace StageE2e {

template <class Sa>
inline constexpr bool appliesRecords =
    !std::is_same_v<decltype(&Sa::handleAttrDeserialization),
                    decltype(&Vek::Entity::VekNboAttrLogSa::handleAttrDeserialization)>;

template <class Sa>
inline constexpr bool resumesFlows =
    !std::is_same_v<decltype(&Sa::handleAttrFlowOut),
                    decltype(&Vek::StreamAdapter::handleAttrFlowOut)>;

// Every type's stream adapter.
template <class... Sa>
struct Adapters {
  static constexpr bool allApply = (appliesRecords<Sa> && ...);
  static constexpr bool allResume = (resumesFlows<Sa> && ...);
};
using EveryAdapter =
    Adapters<Stage::EventConfig::VekNboAttrLogSa, Stage::AgentConfig::VekNboAttrLogSa,
             Stage::Config::VekNboAttrLogSa, Stage::StageStatus::VekNboAttrLogSa,
             Stage::Progress::VekNboAttrLogSa, Stage::ProgressDir::VekNboAttrLogSa,
             Stage::InstanceLog::VekNboAttrLogSa, Stage::Log::VekNboAttrLogSa,
             Stage::InstanceStatus::VekNboAttrLogSa, Stage::Status::VekNboAttrLogSa,
             Stage::StageGlobalConfig::VekNboAttrLogSa, Stage::FatalError::VekNboAttrLogSa,
             Stage::FatalErrorGlobalConfig::VekNboAttrLogSa>;

// Received records reach the mirror through its mutators, for every type.
inline constexpr bool inboundApply = EveryAdapter::allApply;

// What a change leaves owed (no room, a new connection) is sent when the flow resumes.
inline constexpr bool deferredOutput = EveryAdapter::allResume;

inline constexpr const char* noInbound =
    "needs the inbound side of the stream adapters (received records applied to the mirror)";
inline constexpr const char* noDeferred =
    "needs the stream adapters' deferred output (handleAttrFlowOut) to resend what is owed";

}  // namespace StageE2e
