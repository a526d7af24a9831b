// A call named a method that the addressed interface does not have.
#pragma once

#include "ZERB/Exception.h"

namespace ZERB {

// Thrown by a generated skeleton's invokePacket for a method id it does not know, before it reads
// or writes anything; the dispatcher answers the call with error -1 "method does not exist". Logs,
// when asked, on "ZERB.Exceptions.MethodNotFoundException" only (see ZERB::Exception).
class ZERB_EXPORT MethodNotFoundException : public Exception
{
public:
    MethodNotFoundException(const char* message, bool log);
    // Out of line: the vtable and type information live in the library, once.
    ~MethodNotFoundException() override;
};

} // namespace ZERB
