// The packet-level names table under which a packet's dispatch header is written.
#pragma once

namespace ZERB {
namespace DispatchIds {
namespace Field {

// "Dispatch", "Error", "Result", "Notify", "Invoke": five entries without the closing empty name,
// of which only index 0 ("Dispatch") is ever used.
extern char const* Names[5];

} // namespace Field
} // namespace DispatchIds
} // namespace ZERB
