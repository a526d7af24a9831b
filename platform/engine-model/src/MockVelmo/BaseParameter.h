// A multi-dimensional identifier of the mock model: stored tuples with one value each.
#pragma once

#include "MockVelmo/Data.h"

#include <array>
#include <vector>

namespace MockVelmo {

// Dimension 1 to 3 (others cannot be read, searched or written by tuple); one index domain per
// position. Only non-default values are stored, in ascending tuple order (first position most
// significant). Without the raw flag, tuples whose elements are not all in the current sets of
// their indexes are left out of counts, block reads and searches, and refused by single reads and
// writes; with it, writes skip such tuples silently.
class BaseParameter : public Data
{
public:
    BaseParameter(const std::string& name, int dimension, int type, int storage);

    int getCard(bool raw) override;
    void retrieve(int* tuple, q7ifc::Value* value, bool raw, int& error) override;
    void valuesAssign(int count, int* tuples, q7ifc::Value* values, bool raw, int& error) override;
    void next(int& position, int* count, int* tuples, q7ifc::Value* values, bool raw, int& error) override;
    void search(int& position, int* tuple, q7ifc::Value* value, bool raw, int& error) override;
    void empty(int& error) override;
    // Takes over the tuples of a parameter of the same dimension that lie in this one's domains.
    int copyData(Data* source) override;

    // Whether a value handed to a write is this parameter's default (and so removes a tuple).
    virtual bool isDefault(q7ifc::Value* value) = 0;
    // Copies a stored value out to a caller's value (text by the string protocol).
    virtual void cpyValue(q7ifc::Value* target, q7ifc::Value& source) = 0;
    // Turns a written value into the stored form; check makes it fail on a value it must refuse.
    virtual q7ifc::Value storedForm(q7ifc::Value& value, bool check, int* error);
    // Drops whatever a stored value holds beside itself (a pooled text).
    virtual void deleteValue(int index);
    // The written form of the value stored at index, valid until the next change.
    virtual q7ifc::Value exportValue(int index);
    // Direct insertion for the fill steps: no checks, no version change.
    void insertValue(const std::array<int, 3>& tuple, q7ifc::Value& value);

protected:
    struct Entry
    {
        std::array<int, 3> tuple;
        q7ifc::Value value;
    };

    std::array<int, 3> tupleAt(const int* tuples, int index) const;
    bool inDomains(const std::array<int, 3>& tuple) const;
    // Fails with 139 outside the domains unless raw; false when a raw caller should skip it.
    bool checkDomains(const std::array<int, 3>& tuple, bool raw, int& error) const;
    void checkSupportedDimension(int& error) const;
    std::vector<Entry>::iterator find(const std::array<int, 3>& tuple);
    // Where a tuple goes to keep the entries in ascending order.
    std::vector<Entry>::iterator insertionPoint(const std::array<int, 3>& tuple);

    std::vector<Entry> m_Entries;
};

} // namespace MockVelmo
