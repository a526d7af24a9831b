#include "ProductVersion/Info.h"

// Both written by the build into the build tree: the deliverable's own values, and the values of
// the build itself (revision, time, host), which all deliverables of one build share.
#include "ProductVersionRecord.h"
#include "ProductVersionRevision.h"

namespace ProductVersion {

const Info& Info::instance()
{
    static const Info record{};
    return record;
}

int Info::getMajor() const
{
    return PRODUCT_VERSION_MAJOR;
}

int Info::getMinor() const
{
    return PRODUCT_VERSION_MINOR;
}

int Info::getRelease() const
{
    return PRODUCT_VERSION_RELEASE;
}

int Info::getPatch() const
{
    return PRODUCT_VERSION_PATCH;
}

const char* Info::getHash() const
{
    return PRODUCT_VERSION_HASH;
}

const char* Info::getBuildDate() const
{
    return PRODUCT_VERSION_BUILD_DATE;
}

const char* Info::getBuildHost() const
{
    return PRODUCT_VERSION_BUILD_HOST;
}

const char* Info::getArchitecture() const
{
    return PRODUCT_VERSION_ARCHITECTURE;
}

const char* Info::getBuildConfig() const
{
    return PRODUCT_VERSION_BUILD_CONFIG;
}

int Info::getPlatform() const
{
    return PRODUCT_VERSION_PLATFORM;
}

} // namespace ProductVersion
