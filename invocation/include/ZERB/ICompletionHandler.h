// The receiver of one two-way call's outcome, on the calling thread.
#pragma once

#include "zerb_export.h"

namespace ZERB {

class IPacketExtractor;

// Not counted: generated stubs make one on the stack of each two-way call. The request calls
// exactly one operation, on the calling thread, after the answer arrived or the time-out passed.
// The error operations raise the matching exception (logged) unless a handler overrides them.
class ZERB_EXPORT ICompletionHandler
{
public:
    // The result arrived; read it from results (positioned after the header).
    virtual void complete(IPacketExtractor& results) = 0;
    // TimeOutException(message).
    virtual void timeOutException(wchar_t const* message);
    // RemoteNullPointerException(message): the object or method is missing at the peer.
    virtual void remoteNullPointerException(wchar_t const* message);
    // RemoteException(message): the servant failed, or the call was abandoned.
    virtual void remoteException(wchar_t const* message);
    // UserException(code, message): the servant raised an application error.
    virtual void userException(int code, wchar_t const* message);
    virtual ~ICompletionHandler();
};

} // namespace ZERB
