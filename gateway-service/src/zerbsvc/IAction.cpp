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

} // namespace zerbsvc
