// The invocation library's version, as a counted object.
#pragma once

#include "Common/IRefCnt.h"

namespace ZERB {

// Immutable: any thread may read it. Factories hand it out with a count of 0; wrap it in a
// Common::SmartPtr at once.
class IVersion : public virtual Common::IRefCnt
{
public:
    // "ZERB", then the build record's description: "ZERB  2.0.1.8 linux x64" (two blanks).
    // Owned by the object.
    virtual const char* getDescription() const = 0;
    virtual bool isDebug() const = 0;
    virtual int getMajor() const = 0;
    virtual int getMinor() const = 0;
    virtual int getRelease() const = 0;
    // 0 Windows, 1 Linux.
    virtual int getPlatform() const = 0;
    // 1 for x64.
    virtual int getArch() const = 0;
    virtual ~IVersion() {}
    virtual int getPatch() const = 0;
};

} // namespace ZERB
