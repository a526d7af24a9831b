// A parameter of integer values.
#pragma once

#include "MockVelmo/BaseParameter.h"

namespace MockVelmo {

// Type 30, storage 2 (integers) or 3 (booleans); the default is 0.
class IntParameter : public BaseParameter
{
public:
    IntParameter(const std::string& name, int dimension, int storage);

    bool isDefault(q7ifc::Value* value) override;
    void cpyValue(q7ifc::Value* target, q7ifc::Value& source) override;
    q7ifc::Value storedForm(q7ifc::Value& value, bool check, int* error) override;
    virtual void setDefault(q7ifc::Value* value);
};

} // namespace MockVelmo
