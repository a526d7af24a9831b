/*
 * Supplies what the mock's identifiers have in common: defaults for kinds that store no values,
 * the links between an identifier and its index domains, and the bookkeeping of data versions.
 * AddIndexDomain records each link in both directions, so a tuple check can go from an identifier
 * to its sets, and a removal can go from an identifier to those indexed over it. Writers open a
 * WriteScope, whose end raises the versions.
 */
#include "MockVelmo/Data.h"

#include "MockVelmo/Failure.h"
#include "MockVelmo/Set.h"

#include <algorithm>

namespace MockVelmo {

// No flag is set at first, so a new identifier is writable.
Data::Data(const std::string& name, int dimension, int type, int storage)
    : m_Name(name), m_Dimension(dimension), m_Type(type), m_Storage(storage), m_DataVersion(0), m_Flags(0)
{
}

Data::~Data() = default;

int Data::getCard(bool)
{
    return 0;
}

void Data::getDefault(q7ifc::Value* value)
{
    // Int shares the start of Double, so the default also reads as zero in the integer form.
    value->Double = 0.0;
}

void Data::getDimension(int* full, int* sliced)
{
    *full = m_Dimension;
    *sliced = m_Dimension;
}

void Data::getStorageType(int* storage)
{
    *storage = m_Storage;
}

int Data::copyData(Data*)
{
    // Nonzero means nothing was copied; a kind that can take over data overrides this.
    return 1;
}

void Data::AddIndexDomain(Data* domain)
{
    // A null domain is stored as well, so that later domains keep their positions.
    m_IndexDomains.push_back(domain);
    // An identifier indexed twice over the same domain is listed there once, so one removal raises
    // its version once through that domain.
    if (domain &&
        std::find(domain->m_Dependents.begin(), domain->m_Dependents.end(), this) == domain->m_Dependents.end())
        domain->m_Dependents.push_back(this);
}

Data* Data::getRange()
{
    return nullptr;
}

Data* Data::getIndexDomain(int position) const
{
    // Out-of-range positions give null, which domainSet accepts and passes on as "no set".
    if (position < 0 || position >= static_cast<int>(m_IndexDomains.size()))
        return nullptr;
    return m_IndexDomains[position];
}

// An index stands for the set it runs over, kept as its domain 0, so identifiers may be declared
// over either. The result is null for a null domain or one that leads to no set.
Set* Data::domainSet(Data* domain)
{
    if (domain && domain->getType() == IndexType)
        domain = domain->getIndexDomain(0);
    return dynamic_cast<Set*>(domain);
}

void Data::raiseDependentVersions()
{
    for (Data* dependent : m_Dependents)
        dependent->raiseVersion();
}

// Runs during stack unwinding too, so a write that fails partway still shows as a change to anyone
// comparing versions.
Data::WriteScope::~WriteScope()
{
    m_Data.raiseVersion();
    if (m_Removed)
        m_Data.raiseDependentVersions();
}

void Data::checkWritable(int& error) const
{
    if (m_Flags & ReadOnlyFlag)
        fail(error, 125, "Data not writable");
}

void Data::checkPosition(int position, int& error)
{
    // A negative position means the iteration has not been reset yet; zero is the first entry.
    if (position < 0)
        fail(error, 123, "Reset first!");
}

} // namespace MockVelmo
