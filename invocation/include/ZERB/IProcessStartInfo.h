// A caller's description of a program for the invocation library to start.
#pragma once

#include "Common/IRefCnt.h"

#include <cstdint>

namespace ZERB {

// Counted; implemented by the caller, who owns it. The process manager and the child process
// factory read it on the calling thread; a spawned process keeps a reference until the manager's
// shutdown. Returned texts stay valid while the object lives; indexes are below the matching count.
// There must be at least one argument.
//
// Not libcommon's Common::IProcessStartInfo, though it describes the same start: this one is the
// invocation library's face, counted, with 64-bit indexes and plain int modes, and it is what the
// library's callers implement; the library hands libcommon its own adapter (ProcessStarter), so
// neither interface's layout depends on the other.
class IProcessStartInfo : public virtual Common::IRefCnt
{
public:
    ~IProcessStartInfo() override {}
    // Argument 0 is the exact path of the program (never looked up along PATH) and also the
    // program's own first argument.
    virtual uint64_t getNumberOfArguments() = 0;
    virtual char const* getArgument(uint64_t i) = 0;
    // True: the program's environment starts as a copy of this process's; false: empty.
    virtual bool getMergeEnvironment() = 0;
    // The variables applied on top, in index order.
    virtual uint64_t getNumberOfEnvVars() = 0;
    virtual char const* getEnvVarsKey(uint64_t i) = 0;
    virtual char const* getEnvVarsVal(uint64_t i) = 0;
    // 0 puts the value in front of the present one, 2 after it (joined with ':'); any other
    // value sets it.
    virtual int getEnvVarsMode(uint64_t i) = 0;
};

} // namespace ZERB
