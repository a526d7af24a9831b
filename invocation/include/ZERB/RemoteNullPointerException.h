// The addressed remote object or method does not exist.
#pragma once

#include "ZERB/RemoteException.h"

namespace ZERB {

// Logs, when asked, on "ZERB.Exceptions.RemoteNullPointerException" only (see ZERB::Exception).
class ZERB_EXPORT RemoteNullPointerException : public RemoteException
{
public:
    RemoteNullPointerException(const char* message, bool log);
    RemoteNullPointerException(const wchar_t* message, bool log);
    // Out of line: the vtable and type information live in the library, once.
    ~RemoteNullPointerException() override;
};

} // namespace ZERB
