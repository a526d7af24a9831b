// A parameter of double values.
#pragma once

#include "MockVelmo/BaseParameter.h"

namespace MockVelmo {

// Type 30, storage 1; the default is 0.0.
class DoubleParameter : public BaseParameter
{
public:
    DoubleParameter(const std::string& name, int dimension);

    bool isDefault(q7ifc::Value* value) override;
    void cpyValue(q7ifc::Value* target, q7ifc::Value& source) override;
    virtual void setDefault(q7ifc::Value* value);
};

} // namespace MockVelmo
