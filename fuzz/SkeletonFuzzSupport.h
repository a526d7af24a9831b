// What the generated skeletons' targets share: a body handed to a servant as the arguments of one
// of its methods.
#pragma once

#include "ZERB/ISkeletonObject.h"

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Reads body with the binary encoding as the arguments of method, as the dispatcher hands a
// received packet over: once as a two-way call, then as a one-way call on what is left. What the
// skeleton or servant throws is a refusal, not a finding, and is dropped.
void callSkeleton(ZERB::ISkeletonObject& servant, int method, const uint8_t* body, std::size_t size);

} // namespace fuzz
