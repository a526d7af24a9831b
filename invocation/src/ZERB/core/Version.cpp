/*
 * Answers version queries from two sources: the numbers and the description come from
 * ProductVersion::Info, while the platform, architecture and debug flag are constants here.
 */
#include "ZERB/core/Version.h"

#include "ProductVersion/Description.h"
#include "ProductVersion/Info.h"

namespace ZERB {

namespace {
// The library is built for one platform and one architecture only: Linux on x64.
const int kPlatformLinux = 1;
const int kArchX64 = 1;
} // namespace

// The text is built once and stored, so that getDescription can return a pointer that stays valid
// as long as this object lives.
Version::Version()
    : m_description(std::string("ZERB ") +
                    ProductVersion::Description().getDescription(ProductVersion::Info::instance()))
{
}

const char* Version::getDescription() const
{
    return m_description.c_str();
}

bool Version::isDebug() const
{
    // A constant, not derived from the build's settings.
    return false;
}

int Version::getMajor() const
{
    return ProductVersion::Info::instance().getMajor();
}

int Version::getMinor() const
{
    return ProductVersion::Info::instance().getMinor();
}

int Version::getRelease() const
{
    return ProductVersion::Info::instance().getRelease();
}

int Version::getPlatform() const
{
    return kPlatformLinux;
}

int Version::getArch() const
{
    return kArchX64;
}

int Version::getPatch() const
{
    return ProductVersion::Info::instance().getPatch();
}

} // namespace ZERB
