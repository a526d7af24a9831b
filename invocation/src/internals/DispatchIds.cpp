/*
 * Defines the name tables that the records in DispatchRec.cpp pass to enterScope. A name's
 * position is the index those records use for the field, so an entry may move only together with
 * the index there.
 */
#include "internals/DispatchIds.h"

namespace internals {

char const* DispatchInfoErrorIds::Field::Names[] = {"completionHandlerId", "errorCode", "errorMsg", ""};
char const* DispatchInfoResultIds::Field::Names[] = {"completionHandlerId", ""};
char const* DispatchInfoNotifyIds::Field::Names[] = {"objectId", "methodId", ""};
char const* DispatchInfoInvokeIds::Field::Names[] = {"objectId", "methodId", "completionHandlerId", ""};
char const* DispatchInfoNotifySIds::Field::Names[] = {"objectId", "methodName", ""};
char const* DispatchInfoInvokeSIds::Field::Names[] = {"objectId", "methodName", "completionHandlerId", ""};
char const* DispatchInfoIds::Field::Names[] = {"type", "error", "result", "notify", "invoke", "notifyS", "invokeS", ""};

} // namespace internals
