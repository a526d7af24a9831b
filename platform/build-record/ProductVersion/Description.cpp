/*
 * Formats a build record's version, platform and architecture as one short text; both
 * getDescription forms go through write, so stream and string output agree.
 */
#include "ProductVersion/Description.h"

#include "ProductVersion/Info.h"

#include <sstream>

namespace ProductVersion {

Description::~Description() = default;

void Description::getDescription(const Info& info, std::ostream& os) const
{
    write(os, info.getMajor(), info.getMinor(), info.getRelease(), info.getPatch(), info.getPlatform(),
          info.getArchitecture());
}

const char* Description::getDescription(const Info& info)
{
    std::ostringstream os;
    getDescription(info, os);
    // The member keeps the characters alive after os is gone; the next call replaces them.
    m_text = os.str();
    return m_text.c_str();
}

bool Description::isDebug() const
{
    return false;
}

void Description::write(std::ostream& os, int major, int minor, int release, int patch, int platform,
                        const char* architecture)
{
    os << ' ' << major << '.' << minor << '.' << release << '.' << patch;
    if (platform == 0)
        os << " windows";
    else if (platform == 1)
        os << " linux";
    os << ' ';
    if (architecture)
        os << architecture;
    else
        os.setstate(std::ios_base::failbit);
}

} // namespace ProductVersion
