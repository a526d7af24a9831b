// A scalar of the mock model: one value and a cardinality of 0 or 1.
#pragma once

#include "MockVelmo/Data.h"

#include <string>

namespace MockVelmo {

// Type 30 (storage 1 double, 2 or 3 integer), 31 (element of a range set, storage 2) or 32
// (string, storage 4); dimension 0. Read as the default while its cardinality is 0.
class Scalar : public Data
{
public:
    // range: the range set of an element scalar, else null.
    Scalar(const std::string& name, int type, int storage, Data* range = nullptr);

    int getCard(bool raw) override;
    void getDefault(q7ifc::Value* value) override;
    void retrieve(int* tuple, q7ifc::Value* value, bool raw, int& error) override;
    // Stores values[0]; the cardinality becomes whether it differs from the default. An element
    // outside the range set is stored all the same.
    void valuesAssign(int count, int* tuples, q7ifc::Value* values, bool raw, int& error) override;
    void next(int& position, int* count, int* tuples, q7ifc::Value* values, bool raw, int& error) override;
    void search(int& position, int* tuple, q7ifc::Value* value, bool raw, int& error) override;
    void empty(int& error) override;
    // Takes another scalar's value through an ordinary assignment.
    int copyData(Data* source) override;
    Data* getRange() override;

    // Direct setters for the fill steps: no version change.
    void fillDouble(double value);
    void fillInt(int value);

    double getDouble() const { return m_Card ? m_Value.Double : 0.0; }
    int getInt() const { return m_Card ? m_Value.Int : 0; }
    std::string getText() const { return m_Card ? m_Text : std::string(); }

private:
    bool isDouble() const { return m_Type == NumericType && m_Storage == 1; }

    q7ifc::Value m_Value;
    std::string m_Text;
    int m_Card;
    Data* m_Range;
};

} // namespace MockVelmo
