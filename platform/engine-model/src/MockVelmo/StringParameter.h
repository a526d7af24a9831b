// A parameter of texts.
#pragma once

#include "MockVelmo/BaseParameter.h"

#include <string>
#include <vector>

namespace MockVelmo {

// Type 32, storage 4; each stored value is an index into the parameter's own pool of texts. The
// default is the empty text.
class StringParameter : public BaseParameter
{
public:
    StringParameter(const std::string& name, int dimension);

    void getDefault(q7ifc::Value* value) override;
    void empty(int& error) override;
    bool isDefault(q7ifc::Value* value) override;
    void cpyValue(q7ifc::Value* target, q7ifc::Value& source) override;
    // Appends the text to the pool; the stored value refers to it.
    q7ifc::Value storedForm(q7ifc::Value& value, bool check, int* error) override;
    void deleteValue(int index) override;
    q7ifc::Value exportValue(int index) override;

private:
    std::vector<std::string> m_Pool;
};

} // namespace MockVelmo
