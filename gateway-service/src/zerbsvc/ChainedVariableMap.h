// Two variable maps asked in turn.
#pragma once

#include "zerbsvc/IVariableMap.h"

#include "Common/SmartPtr.h"

namespace zerbsvc {

class ChainedVariableMap : public IVariableMap
{
public:
    // Both maps are required; each is held by a counted reference.
    ChainedVariableMap(IVariableMap* first, IVariableMap* second);
    ~ChainedVariableMap() override;

    // The first map's answer when it knows the name, else the second's.
    bool lookup(const char* name, std::string& value) const override;

private:
    const Common::SmartPtr<IVariableMap> m_first;
    const Common::SmartPtr<IVariableMap> m_second;
};

} // namespace zerbsvc
