// Driving a demultiplexer through hostile input: every failure is a Vek::Exception that
// consumes its message, so dispatching goes on past it.
#pragma once

#include <Vek/Channel/Demuxer.h>

namespace StageFuzz {

// Dispatches until nothing is left. Each exception consumes at least one message or
// frame, so this ends.
inline void dispatchAll(Vek::NboAttrLog::Demuxer& d) {
  for (;;) {
    try {
      d.dispatchAvailable();
      return;
    } catch (const Vek::Exception&) {
    }
  }
}

// Resumes the deferred output; a failure is the input's fault and is dropped.
inline void resume(Vek::NboAttrLog::Demuxer& d) {
  try {
    d.flowsResume();
  } catch (const Vek::Exception&) {
  }
}

}  // namespace StageFuzz
