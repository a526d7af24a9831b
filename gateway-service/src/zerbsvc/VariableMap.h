// The rule variables that the gateway's configuration (or one request) fixes.
#pragma once

#include "zerbsvc/IVariableMap.h"

#include <map>
#include <string>

namespace zerbsvc {

// Names compare byte by byte. set must not run while another thread looks names up.
class VariableMap : public IVariableMap
{
public:
    VariableMap();
    ~VariableMap() override;

    // True for every stored name, also one whose value is empty.
    bool lookup(const char* name, std::string& value) const override;
    // Inserts the pair, or replaces the value of a name already present.
    void set(const char* name, const char* value);

private:
    std::map<std::string, std::string> m_variables;
};

} // namespace zerbsvc
