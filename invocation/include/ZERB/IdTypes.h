// The ids that calls between two cores carry.
#pragma once

#include <cstdint>

namespace ZERB {

// A servant within one core: 0 none (never activated, or a null reference on the wire), -1 the
// core's object store, 1, 2, ... in activation order, never reused.
using LocalObjectId_t = int32_t;
// A method within a remote interface: "heartbeat" 0, "getVersion" 1, the interface's own from 2.
using MethodId_t = int32_t;
// A pending two-way call on one connection; its answer echoes it.
using CompletionHandlerId_t = int32_t;

} // namespace ZERB
