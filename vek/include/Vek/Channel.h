// The attribute-log channel: stream-adapter base, flow state, demultiplexer.
#pragma once

#include <Vek/Channel/Demuxer.h>
#include <Vek/Channel/FlowIn.h>
#include <Vek/Channel/FlowOut.h>
#include <Vek/Channel/MsgChannel.h>
#include <Vek/Channel/StreamAdapter.h>
#include <Vek/NboAttrLog.h>
