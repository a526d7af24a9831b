// The invocation library's version, read from its build record.
#pragma once

#include "ZERB/IVersion.h"

#include <string>

namespace ZERB {

// Count 0 after construction. The description is fixed in the constructor; nothing changes later,
// so any thread may read it.
class Version : public virtual IVersion
{
public:
    Version();

    const char* getDescription() const override;
    bool isDebug() const override;
    int getMajor() const override;
    int getMinor() const override;
    int getRelease() const override;
    int getPlatform() const override;
    int getArch() const override;
    int getPatch() const override;

private:
    std::string m_description;
};

} // namespace ZERB
