// Field name tables of the dispatch header records, in the shape generated records have: one table
// per record, the field names in field order, closed by an empty name.
#pragma once

namespace internals {

namespace DispatchInfoErrorIds {
namespace Field {
extern char const* Names[]; // "completionHandlerId", "errorCode", "errorMsg"
}
} // namespace DispatchInfoErrorIds

namespace DispatchInfoResultIds {
namespace Field {
extern char const* Names[]; // "completionHandlerId"
}
} // namespace DispatchInfoResultIds

namespace DispatchInfoNotifyIds {
namespace Field {
extern char const* Names[]; // "objectId", "methodId"
}
} // namespace DispatchInfoNotifyIds

namespace DispatchInfoInvokeIds {
namespace Field {
extern char const* Names[]; // "objectId", "methodId", "completionHandlerId"
}
} // namespace DispatchInfoInvokeIds

namespace DispatchInfoNotifySIds {
namespace Field {
extern char const* Names[]; // "objectId", "methodName"
}
} // namespace DispatchInfoNotifySIds

namespace DispatchInfoInvokeSIds {
namespace Field {
extern char const* Names[]; // "objectId", "methodName", "completionHandlerId"
}
} // namespace DispatchInfoInvokeSIds

namespace DispatchInfoIds {
namespace Field {
extern char const* Names[]; // "type", "error", "result", "notify", "invoke", "notifyS", "invokeS"
}
} // namespace DispatchInfoIds

} // namespace internals
