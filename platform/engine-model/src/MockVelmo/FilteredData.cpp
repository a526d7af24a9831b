/*
 * Forwards reads to a base identifier while hiding the positions fixed by slices. The constructor
 * works out the remaining positions once; default, storage type, range and version are asked of
 * the base at each call and so follow its changes. A single read rebuilds the base's full tuple,
 * while card, block, search and write operations throw.
 */
#include "MockVelmo/FilteredData.h"

#include <stdexcept>

namespace MockVelmo {

FilteredData::FilteredData(Data* base, const std::vector<Data*>& callDomains, const std::vector<int>& slices)
    : Data(base->getName(), 0, base->getType(), base->getStorage()), m_Base(base), m_Slices(slices)
{
    // The flags are copied once, so a later setFlags on the base does not reach this view.
    m_Flags = base->getFlags();
    for (int position = 0; position < base->getDimensionCount(); ++position)
    {
        // Only unsliced positions count: slices {0, 5, 0} leave a dimension of 2.
        if (slices[position] != 0)
            continue;
        ++m_Dimension;
        // A view depends on nothing: it holds no values whose version could change.
        m_IndexDomains.push_back(callDomains[position] ? callDomains[position] : base->getIndexDomain(position));
    }
}

int FilteredData::getCard(bool)
{
    throw std::runtime_error("getCard not implemented for filtered");
}

void FilteredData::getDefault(q7ifc::Value* value)
{
    m_Base->getDefault(value);
}

void FilteredData::getDimension(int* full, int* sliced)
{
    *full = m_Base->getDimensionCount();
    *sliced = m_Dimension;
}

void FilteredData::getStorageType(int* storage)
{
    m_Base->getStorageType(storage);
}

// The base's value at the view's tuple with the sliced positions filled in; the call domains are
// not checked.
void FilteredData::retrieve(int* tuple, q7ifc::Value* value, bool raw, int& error)
{
    std::vector<int> full(m_Slices.size(), 0);
    int given = 0;
    // The tuple advances only at unsliced positions: slices {0, 5, 0} with tuple {7, 9} give {7,
    // 5, 9}. Without a tuple the open positions become 0.
    for (size_t position = 0; position < m_Slices.size(); ++position)
        full[position] = m_Slices[position] != 0 ? m_Slices[position] : (tuple ? tuple[given++] : 0);
    m_Base->retrieve(full.empty() ? nullptr : full.data(), value, raw, error);
}

void FilteredData::valuesAssign(int, int*, q7ifc::Value*, bool, int&)
{
    throw std::runtime_error("valuesAssign not implemented for filtered");
}

void FilteredData::next(int&, int*, int*, q7ifc::Value*, bool, int&)
{
    throw std::runtime_error("next not implemented for filtered");
}

void FilteredData::search(int&, int*, q7ifc::Value*, bool, int&)
{
    throw std::runtime_error(" search not implemented for filtered");
}

void FilteredData::empty(int&)
{
    throw std::runtime_error("empty not implemented for filtered");
}

int FilteredData::copyData(Data*)
{
    throw std::runtime_error("copyData not implemented for filtered");
}

Data* FilteredData::getRange()
{
    return m_Base->getRange();
}

int FilteredData::getDataVersion() const
{
    return m_Base->getDataVersion();
}

} // namespace MockVelmo
