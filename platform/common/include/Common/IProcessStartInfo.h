// What ProcessFactory needs to know to start a program.
#pragma once

#include "common_export.h"

#include <cstddef>

namespace Common {

// Implemented by the caller; ProcessFactory::createProcess reads it on the calling thread and keeps
// nothing. Returned texts must stay valid during that call; indexes are below the matching count.
// Not counted, with size_t indexes, a named mode type and its destructor after its operations,
// unlike the invocation library's ZERB::IProcessStartInfo, which that library's callers implement
// and which it adapts to this one: two layouts that programs built against either rely on, so
// neither is an alias of the other.
class COMMON_EXPORT IProcessStartInfo
{
public:
    // How a variable's value is applied to the environment. Values other than these three set.
    enum EnvVarMode : int
    {
        Prepend = 0,
        Set = 1,
        Append = 2
    };

    // Argument 0 is the program's path and also the program's own first argument.
    virtual size_t getNumberOfArguments() = 0;
    virtual const char* getArgument(size_t index) = 0;
    // True: the program starts from this process's environment; false: from an empty one.
    virtual bool getMergeEnvironment() = 0;
    // The variables applied on top, in index order.
    virtual size_t getNumberOfEnvVars() = 0;
    virtual const char* getEnvVarsKey(size_t index) = 0;
    virtual const char* getEnvVarsVal(size_t index) = 0;
    virtual EnvVarMode getEnvVarsMode(size_t index) = 0;

    virtual ~IProcessStartInfo();
};

} // namespace Common
