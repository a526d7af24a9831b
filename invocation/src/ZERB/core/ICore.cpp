/*
 * Creates and starts a core from a checked configuration, and makes the standard configuration and
 * version objects.
 */
#include "ZERB/ICore.h"

#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/DefaultResourceResolver.h"
#include "ZERB/core/Config.h"
#include "ZERB/core/Core.h"
#include "ZERB/core/Version.h"

namespace ZERB {

ICore* ICore::createInstance(IResourceResolver* resolver, IConfig* config)
{
    if (!config)
        throw InvalidUseException("ICore::createInstance: argument 'config' should not be null", true);
    // Keeps a config that arrives with no reference alive through the whole call, and releases it
    // if a later step throws.
    const Common::SmartPtr<IConfig> heldConfig(config);
    Config::checkUsableByCore(*config);
    const Common::SmartPtr<IResourceResolver> chosen(resolver ? resolver : new DefaultResourceResolver());
    const Common::SmartPtr<Core> core(new Core());
    core->start(chosen.get(), config);
    // The core's components hold it from here on; the caller takes its own reference.
    return core.get();
}

IConfig* ICore::standardConfig()
{
    // Returned without a reference taken; the caller must hold it in a counted pointer.
    return new Config();
}

IVersion* ICore::version()
{
    return new Version();
}

} // namespace ZERB
