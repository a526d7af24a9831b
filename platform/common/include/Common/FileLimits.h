// How many descriptors the process may hold open.
#pragma once

#include "common_export.h"

#include <cstdint>

namespace Common {

// Stateless; any thread. The limit belongs to the whole process, and programs the process starts
// afterwards inherit it.
class COMMON_EXPORT FileLimits
{
public:
    // Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard limit, so that a
    // server that holds a descriptor per client is bounded by what the system grants it rather
    // than by the soft limit its shell happened to give it. Returns the soft limit in force
    // afterwards: the old one when it could not be raised, 0 when the limit cannot be read.
    static uint64_t raiseOpenFileLimit();
};

} // namespace Common
