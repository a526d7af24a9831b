#include "ZERB/core/DispatchIds.h"

namespace ZERB {
namespace DispatchIds {
namespace Field {

char const* Names[5] = {"Dispatch", "Error", "Result", "Notify", "Invoke"};

} // namespace Field
} // namespace DispatchIds
} // namespace ZERB
