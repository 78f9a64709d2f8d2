// The attribute-log channel: framed messages of typed items between two peers.
//
// Wire.h     headers, item tags, text cursors and slices, the wire format
// Out.h      a connection's output and its writers; the in-memory outputs
// In.h       a connection's input and its readers; ConnectionInSizeAnchor
// Endpoint.h one end of a connection in the host's event loop; the in-process pair
// Socket.h   connections over Unix-domain and TCP stream sockets
// Fd.h       blocking frame transport over a descriptor
// TextLimit.h the longest text of a chunked text attribute
#pragma once

#include <Vek/Channel/Endpoint.h>
#include <Vek/Channel/Fd.h>
#include <Vek/Channel/In.h>
#include <Vek/Channel/Out.h>
#include <Vek/Channel/Socket.h>
#include <Vek/Channel/TextLimit.h>
#include <Vek/Channel/Wire.h>
