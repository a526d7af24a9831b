// The writer of a packet's fields.
#pragma once

#include "ZERB/BasicAny.h"
#include "zerb_export.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ZERB {

class IObject;
class IPacket;
class IRecord;

// Every field is addressed by its index in the name table of the current scope (the table most
// recently entered and not yet left); each encoding decides what index and names mean. Belongs to
// its packet (valid until the packet is destroyed) and is used by one thread at a time.
//
// Records bracket their own fields: insertRecord calls the record's insertSelf, which enters the
// record's name table, inserts its fields with indexes 0 to n-1, and leaves the table again. A
// record sequence is insertRecordSequenceHeader with the element count, then exactly that many
// insertRecordSequenceElem calls in element order.
//
// A string sequence may also be written one element at a time, so its writer need not hold the
// texts: insertStringSequenceHeader with the count, then exactly that many insertStringSequenceElem
// calls in element order before any other field. The bytes are those insertStringSequence writes
// for the same texts. An element beyond the count, or a header while elements are still due,
// throws ZERB::InvalidUseException and writes nothing; a sequence left short is filled as a record
// sequence left short is (JSON: null elements), or leaves a binary packet that no reader takes.
class ZERB_EXPORT IPacketInserter
{
public:
    // The packet it writes into; owned by nobody but the packet's owner.
    virtual IPacket* getPacket() const = 0;
    // REQUIRES: names stays valid until the matching leaveScope.
    virtual void enterScope(char const** names) = 0;
    virtual void leaveScope() = 0;

    virtual void insertString(int const& field, std::string const& value) = 0;
    virtual void insertString(int const& field, std::wstring const& value) = 0;
    virtual void insertBool(int const& field, bool const& value) = 0;
    virtual void insertByte(int const& field, unsigned char const& value) = 0;
    virtual void insertShort(int const& field, short const& value) = 0;
    virtual void insertInt(int const& field, int const& value) = 0;
    virtual void insertLong(int const& field, long const& value) = 0;
    virtual void insertFloat(int const& field, float const& value) = 0;
    virtual void insertDouble(int const& field, double const& value) = 0;
    virtual void insertRecord(int const& field, IRecord const& record) = 0;
    virtual void insertAny(int const& field, AnyA const& value) = 0;
    virtual void insertAny(int const& field, AnyW const& value) = 0;
    // Writes an object reference as the int object id: 0 for a null object, otherwise the object's
    // local object id. An object whose id is 0 (not activated) throws ZERB::InvalidUseException
    // "(skeleton) object has not been activated prior to inserting into the packet" (logged) and
    // writes nothing. The encodings keep this body.
    virtual void insertObject(int const& field, IObject* object);
    virtual void insertStringSequence(int const& field, std::vector<std::string> const& value) = 0;
    virtual void insertStringSequence(int const& field, std::vector<std::wstring> const& value) = 0;
    virtual void insertBoolSequence(int const& field, std::vector<bool> const& value) = 0;
    virtual void insertByteSequence(int const& field, std::vector<unsigned char> const& value) = 0;
    virtual void insertShortSequence(int const& field, std::vector<short> const& value) = 0;
    virtual void insertIntSequence(int const& field, std::vector<int> const& value) = 0;
    virtual void insertLongSequence(int const& field, std::vector<long> const& value) = 0;
    virtual void insertFloatSequence(int const& field, std::vector<float> const& value) = 0;
    virtual void insertDoubleSequence(int const& field, std::vector<double> const& value) = 0;
    virtual void insertAnySequence(int const& field, std::vector<AnyA> const& value) = 0;
    virtual void insertAnySequence(int const& field, std::vector<AnyW> const& value) = 0;
    virtual void insertRecordSequenceHeader(int const& field, unsigned long const& count) = 0;
    virtual void insertRecordSequenceElem(IRecord const& element) = 0;
    virtual void insertStringSequenceHeader(int const& field, unsigned long const& count) = 0;
    // The element's bytes where they lie, so that a writer that keeps many texts in one buffer need
    // not make a string of each; the same bytes as the std::string of them would give.
    virtual void insertStringSequenceElem(std::string_view element) = 0;
    // The bytes insertStringSequenceElem(element) would add to the packet, or one more (the
    // separator JSON writes before every element but the first): a writer that must keep a packet
    // within a size cuts its sequence by it before it writes the count. Writes nothing.
    virtual std::size_t stringSequenceElemSize(std::string_view element) = 0;

protected:
    ~IPacketInserter() {}
};

} // namespace ZERB
