// Rule variables by name: what "${Name}" in a rule stands for.
#pragma once

#include "Common/IRefCnt.h"

#include <string>

namespace zerbsvc {

// Lookups are const and take no lock; a map is filled before it is read.
class IVariableMap : public virtual Common::IRefCnt
{
public:
    ~IVariableMap() override {}
    // True when the map knows name; value then holds its value (possibly empty). On false the
    // value is left as it was.
    virtual bool lookup(const char* name, std::string& value) const = 0;
};

} // namespace zerbsvc
