// A program started by this core that will register back with a "provide".
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

// Counted. Made by the process manager for one started program.
class ISpawnedProcess : public virtual Common::IRefCnt
{
public:
    // The cookie the program will name when it connects back (36 characters); valid while the
    // object lives.
    virtual char const* getCallbackId() = 0;
    ~ISpawnedProcess() override {}
};

} // namespace ZERB
