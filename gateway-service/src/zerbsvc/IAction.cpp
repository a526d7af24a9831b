/*
 * Supplies what actions share: a printable name for each kind and a default for requests tried at
 * once.
 */
#include "zerbsvc/IAction.h"

namespace zerbsvc {

const char* IAction::getTypeName(ActionType type)
{
    switch (type)
    {
    case ActionTypeReject:
        return "Reject";
    case ActionTypeCreateProcess:
        return "CreateProcess";
    case ActionTypeMock:
        return "<Mock>";
    }
    return "<error>";
}

ZERB::IResourceResolver::AtOnce IAction::executeAtOnce(ZERB::ICore*, net::IChannel*, const std::vector<std::string>&,
                                                       ZERB::IResolveResult*)
{
    // Nothing is written to the result, so execute can still answer it.
    return ZERB::IResourceResolver::AtOnce::NotAtOnce;
}

} // namespace zerbsvc
