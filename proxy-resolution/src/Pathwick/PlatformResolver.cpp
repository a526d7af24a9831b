/*
 * Appends nothing, so the resolver's list stays empty: a direct connection.
 */
#include "Pathwick/PlatformResolver.h"

namespace Pathwick {

void PlatformResolver::resolve(const char*, std::vector<std::string>&) {}

} // namespace Pathwick
