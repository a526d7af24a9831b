/*
 * Turns each kind of failed call into the exception of the same kind, thrown through the caller;
 * none of the four handlers returns normally.
 */
#include "ZERB/ICompletionHandler.h"

#include "ZERB/RemoteException.h"
#include "ZERB/RemoteNullPointerException.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/UserException.h"

namespace ZERB {

void ICompletionHandler::timeOutException(wchar_t const* message)
{
    throw TimeOutException(message, true);
}

void ICompletionHandler::remoteNullPointerException(wchar_t const* message)
{
    throw RemoteNullPointerException(message, true);
}

void ICompletionHandler::remoteException(wchar_t const* message)
{
    throw RemoteException(message, true);
}

// Beside the text, the exception takes the code unchanged, so a catcher can tell errors apart.
void ICompletionHandler::userException(int code, wchar_t const* message)
{
    throw UserException(code, message, true);
}

ICompletionHandler::~ICompletionHandler() = default;

} // namespace ZERB
