// An index of the mock model: names positions over a set and holds no values.
#pragma once

#include "MockVelmo/Data.h"

namespace MockVelmo {

// Type 60, dimension 1, index domain its set. Every value operation fails.
class Index : public Data
{
public:
    Index(const std::string& name, Data* set);

    int getCard(bool raw) override;
    void getDefault(q7ifc::Value* value) override;
    void getStorageType(int* storage) override;
    void retrieve(int* tuple, q7ifc::Value* value, bool raw, int& error) override;
    void valuesAssign(int count, int* tuples, q7ifc::Value* values, bool raw, int& error) override;
    void next(int& position, int* count, int* tuples, q7ifc::Value* values, bool raw, int& error) override;
    void search(int& position, int* tuple, q7ifc::Value* value, bool raw, int& error) override;
    void empty(int& error) override;
};

} // namespace MockVelmo
