// A view of another identifier: restricted by call domains, with positions sliced away.
#pragma once

#include "MockVelmo/Data.h"

#include <vector>

namespace MockVelmo {

// Takes its base's name, type and storage; its dimension is the base's minus the sliced positions,
// and each remaining position's index domain is its call domain if one was given, else the base's.
// It answers the attribute operations and reads single values; every other value operation fails
// (no code of its own).
class FilteredData : public Data
{
public:
    // callDomains and slices: one entry per position of the base (null or 0: none).
    FilteredData(Data* base, const std::vector<Data*>& callDomains, const std::vector<int>& slices);

    int getCard(bool raw) override;
    void getDefault(q7ifc::Value* value) override;
    void getDimension(int* full, int* sliced) override;
    void getStorageType(int* storage) override;
    void retrieve(int* tuple, q7ifc::Value* value, bool raw, int& error) override;
    void valuesAssign(int count, int* tuples, q7ifc::Value* values, bool raw, int& error) override;
    void next(int& position, int* count, int* tuples, q7ifc::Value* values, bool raw, int& error) override;
    void search(int& position, int* tuple, q7ifc::Value* value, bool raw, int& error) override;
    void empty(int& error) override;
    int copyData(Data* source) override;
    Data* getRange() override;
    // A view's data are its base's, and so is their version.
    int getDataVersion() const override;

private:
    Data* m_Base;
    std::vector<int> m_Slices;
};

} // namespace MockVelmo
