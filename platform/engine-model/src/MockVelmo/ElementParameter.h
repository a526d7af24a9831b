// A parameter whose values are elements of a range set.
#pragma once

#include "MockVelmo/BaseParameter.h"

namespace MockVelmo {

// Type 31, storage 2; a value is an element number of the range set (0, the default, for none).
class ElementParameter : public BaseParameter
{
public:
    ElementParameter(const std::string& name, int dimension, Data* range);

    bool isDefault(q7ifc::Value* value) override;
    void cpyValue(q7ifc::Value* target, q7ifc::Value& source) override;
    // Refuses an element outside the range set with 144 "element not in range" when check is set.
    q7ifc::Value storedForm(q7ifc::Value& value, bool check, int* error) override;
    Data* getRange() override;

private:
    Data* m_Range;
};

} // namespace MockVelmo
