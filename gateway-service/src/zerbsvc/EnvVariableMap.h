// The process environment as rule variables: "env.NAME" and "Env.NAME".
#pragma once

#include "zerbsvc/IVariableMap.h"

#include "Common/EnvMap.h"

namespace zerbsvc {

class EnvVariableMap : public IVariableMap
{
public:
    // Takes a copy of the environment now; later changes are not seen.
    EnvVariableMap();
    ~EnvVariableMap() override;

    // Serves names of more than three characters that start with "env" or "Env": the fourth
    // character is a separator whatever it is, the environment variable's name follows it.
    bool lookup(const char* name, std::string& value) const override;

private:
    const Common::EnvMap m_environment;
};

} // namespace zerbsvc
