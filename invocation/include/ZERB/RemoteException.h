// A failure reported by the peer, or a call abandoned on a closed connection.
#pragma once

#include "ZERB/RuntimeException.h"

namespace ZERB {

// Logs, when asked, on "ZERB.Exceptions.RemoteException" only (see ZERB::Exception).
class ZERB_EXPORT RemoteException : public RuntimeException
{
public:
    RemoteException(const char* message, bool log);
    RemoteException(const wchar_t* message, bool log);
    // Out of line: the vtable and type information live in the library, once.
    ~RemoteException() override;
};

} // namespace ZERB
