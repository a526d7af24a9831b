/*
 * Creates default configurations, so that callers need only the IConfig interface.
 */
#include "ZERB/ICore.h"

#include "ZERB/Config.h"

namespace ZERB {

IConfig* ICore::standardConfig()
{
    return new Config();
}

} // namespace ZERB
