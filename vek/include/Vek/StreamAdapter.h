// The stream-adapter base lives with the attribute-log channel.
#pragma once

#include <Vek/Channel/StreamAdapter.h>
