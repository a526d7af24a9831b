// One identifier of the mock engine's model.
#pragma once

#include "q7ifc/IVelmo.h"

#include <string>
#include <vector>

namespace MockVelmo {

class Set;

// The common part of every identifier: name, kind codes, data version, flags, the index domain of
// each position and the identifiers that took this one as an index domain. The value operations
// report a failure by throwing (see Failure.h), with the engine error code in their error argument.
// Tuples are one element number per position, in index order; a block of n tuples is n of them in a
// row. The raw flag (bit value 4 of a handle's creation flags) turns off the test of tuples against
// the current contents of the index sets. Not thread-safe: the engine lock serialises every call.
class Data
{
public:
    // Identifier type codes.
    static const int RootSetType = 1;
    static const int SetType = 2;
    static const int NumericType = 30;
    static const int ElementType = 31;
    static const int StringType = 32;
    static const int IndexType = 60;
    // Flag bit of read-only identifiers.
    static const int ReadOnlyFlag = 16;

    Data(const std::string& name, int dimension, int type, int storage);
    virtual ~Data();
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    // The number of stored non-default values (for a set its elements).
    virtual int getCard(bool raw);
    virtual void getDefault(q7ifc::Value* value);
    virtual void getDimension(int* full, int* sliced);
    virtual void getStorageType(int* storage);
    virtual void retrieve(int* tuple, q7ifc::Value* value, bool raw, int& error) = 0;
    virtual void valuesAssign(int count, int* tuples, q7ifc::Value* values, bool raw, int& error) = 0;
    // From position on, up to *count values; *count is set to the number delivered and position
    // moves past them.
    virtual void next(int& position, int* count, int* tuples, q7ifc::Value* values, bool raw, int& error) = 0;
    // The first stored tuple at or after *tuple: written over it, its value into value, position
    // set after it.
    virtual void search(int& position, int* tuple, q7ifc::Value* value, bool raw, int& error) = 0;
    virtual void empty(int& error) = 0;
    // Takes over the content of source as a procedure argument copy does; 0 when copied, nonzero
    // when the kinds do not allow a copy.
    virtual int copyData(Data* source);
    // Appends the index domain of the next position and registers this identifier with it.
    virtual void AddIndexDomain(Data* domain);
    // The range set of element-valued identifiers, else null.
    virtual Data* getRange();

    const std::string& getName() const { return m_Name; }
    int getDimensionCount() const { return m_Dimension; }
    int getType() const { return m_Type; }
    int getStorage() const { return m_Storage; }
    virtual int getDataVersion() const { return m_DataVersion; }
    int getFlags() const { return m_Flags; }
    void setFlags(int flags) { m_Flags = flags; }
    // The index domain of a position, null when it has none.
    Data* getIndexDomain(int position) const;
    const std::vector<Data*>& getDependents() const { return m_Dependents; }

    // The set whose current elements bound a position whose index domain is domain: an index's
    // set, or the set itself.
    static Set* domainSet(Data* domain);

    void raiseVersion() { ++m_DataVersion; }
    void raiseDependentVersions();

    // Scope of one write: when it ends, by return or by a failure part-way (what was changed stays
    // changed), the version grows by one, and each dependent's too when a stored value was removed.
    class WriteScope
    {
    public:
        explicit WriteScope(Data& data) : m_Data(data), m_Removed(false) {}
        ~WriteScope();
        WriteScope(const WriteScope&) = delete;
        WriteScope& operator=(const WriteScope&) = delete;

        void noteRemoval() { m_Removed = true; }

    private:
        Data& m_Data;
        bool m_Removed;
    };

protected:
    // Fails with 125 "Data not writable" on a read-only identifier.
    void checkWritable(int& error) const;
    // Fails with 123 "Reset first!" before the handle was reset.
    static void checkPosition(int position, int& error);

    std::string m_Name;
    int m_Dimension;
    int m_Type;
    int m_Storage;
    int m_DataVersion;
    int m_Flags;
    std::vector<Data*> m_IndexDomains;
    std::vector<Data*> m_Dependents;
};

} // namespace MockVelmo
