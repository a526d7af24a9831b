// The writer of a JSON packet's fields.
#pragma once

#include "Encoding/PacketTextConverters.h"
#include "JsonEncoding/InternalException.h"
#include "JsonEncoding/TextWriter.h"
#include "ZERB/IPacketInserter.h"
#include "Json/Value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace JsonEncoding {

// Writes a packet's text straight from the values (setWriter), or builds a Json::Value tree
// (setCurrent) whose compact text is that same text: every field becomes the member of the current
// object that the top name table names at the field's index, in the field kind's own JSON form;
// writing a field again replaces it. Numbers keep their type (byte, short, int, long, float,
// double), text becomes UTF-8, a byte sequence is one Base64 string, other sequences are arrays
// ([] when empty), a record is an object of its own fields under its own names (null when it
// writes none) and an Any is its value without a type tag. Numbers and strings are written by the
// JSON value library's own text forms, so both roads give the same bytes.
//
// The text or tree is borrowed: the owner (a packet, or the caller that stores a record) points the
// writer at it with setWriter or setCurrent and keeps it alive while fields are written; a text
// that is finished takes nothing more. Used by one thread at a time. Member names are copied, so a
// name table needs to live only until its leaveScope.
//
// REQUIRES (not checked): a name table is entered before the first field and every field index lies
// inside the top table; after a record sequence header with a count above 0 exactly that many
// insertRecordSequenceElem calls follow before anything else is written to the object holding it,
// and likewise for a string sequence written element by element (whose misuse by count throws).
// After a throw the stacks and the current value stay as they were at that point (a text loses the
// field that failed): the caller abandons the packet.
class PacketInserter : public ZERB::IPacketInserter
{
public:
    // One record sequence being written.
    struct CurrentArray
    {
        Json::Value* parent; // the value that was current at the header: the object holding the array
        std::uint64_t index; // the next element to write
        std::uint64_t count; // the elements announced by the header
    };

    // packet: what getPacket returns (borrowed; null for a stand-alone writer). Nothing is current
    // and the converters are closed until init and setCurrent.
    explicit PacketInserter(ZERB::IPacket* packet);
    virtual ~PacketInserter();
    PacketInserter(const PacketInserter&) = delete;
    PacketInserter& operator=(const PacketInserter&) = delete;

    // Prepares the converters to UTF-8: from charset for narrow text, from "UTF32LE" for wide text.
    // Called once, before the first field; charset is borrowed and outlives the inserter. Opens
    // them now, unless openLater (the protocol has found that they open), in which case each opens
    // when a text first needs it. Throws InternalException "Unable to initialize charset
    // converter" (the narrow one, opened first) or "Unable to initialize wcharset converter".
    void init(const char* charset, bool openLater = false);
    // Fields are written into value from now on (borrowed; a null value becomes an object with the
    // first field).
    void setCurrent(Json::Value* value);
    // Fields are written into the text of writer from now on (borrowed).
    void setWriter(TextWriter* writer);

    ZERB::IPacket* getPacket() const override;
    void enterScope(char const** names) override;
    void leaveScope() override;
    void insertString(int const& field, std::string const& value) override;
    void insertString(int const& field, std::wstring const& value) override;
    void insertBool(int const& field, bool const& value) override;
    void insertByte(int const& field, unsigned char const& value) override;
    void insertShort(int const& field, short const& value) override;
    void insertInt(int const& field, int const& value) override;
    void insertLong(int const& field, long const& value) override;
    void insertFloat(int const& field, float const& value) override;
    void insertDouble(int const& field, double const& value) override;
    void insertRecord(int const& field, ZERB::IRecord const& record) override;
    void insertAny(int const& field, ZERB::AnyA const& value) override;
    void insertAny(int const& field, ZERB::AnyW const& value) override;
    void insertStringSequence(int const& field, std::vector<std::string> const& value) override;
    void insertStringSequence(int const& field, std::vector<std::wstring> const& value) override;
    void insertBoolSequence(int const& field, std::vector<bool> const& value) override;
    void insertByteSequence(int const& field, std::vector<unsigned char> const& value) override;
    void insertShortSequence(int const& field, std::vector<short> const& value) override;
    void insertIntSequence(int const& field, std::vector<int> const& value) override;
    void insertLongSequence(int const& field, std::vector<long> const& value) override;
    void insertFloatSequence(int const& field, std::vector<float> const& value) override;
    void insertDoubleSequence(int const& field, std::vector<double> const& value) override;
    void insertAnySequence(int const& field, std::vector<ZERB::AnyA> const& value) override;
    void insertAnySequence(int const& field, std::vector<ZERB::AnyW> const& value) override;
    void insertRecordSequenceHeader(int const& field, unsigned long const& count) override;
    void insertRecordSequenceElem(ZERB::IRecord const& element) override;
    void insertStringSequenceHeader(int const& field, unsigned long const& count) override;
    void insertStringSequenceElem(std::string_view element) override;
    std::size_t stringSequenceElemSize(std::string_view element) override;

    // target becomes the untagged JSON form of value: null for an empty Any, a typed number, a
    // boolean, a UTF-8 string, or an array for a sequence (a byte sequence too: numbers, not
    // Base64).
    void any2Json(ZERB::AnyA const& value, Json::Value& target);
    void any2Json(ZERB::AnyW const& value, Json::Value& target);
    // target becomes an array of the values' forms ([] when there are none).
    void anySequence2Json(std::vector<ZERB::AnyA> const& values, Json::Value& target);
    void anySequence2Json(std::vector<ZERB::AnyW> const& values, Json::Value& target);

private:
    // The member that field names in the current object, created as null when absent.
    Json::Value& member(int field);
    // Writing a text: the member that field names, whose value write(text) appends; a throw
    // takes the member back.
    template <class Write>
    void writeMember(int field, Write write);
    // A value of the tree's own forms: to the text, or into the member.
    template <class T>
    void putScalar(int field, const T& value);
    // The text of a JSON string holding text in UTF-8.
    void appendText(std::string const& text, std::string& out);
    void appendText(std::wstring const& text, std::string& out);
    template <class T>
    void appendSequence(std::vector<T> const& values, std::string& out);
    template <class T>
    void putSequence(int field, std::vector<T> const& values);
    template <class Any>
    void putAnyField(int field, Any const& value);
    template <class Any>
    void putAnySequenceField(int field, std::vector<Any> const& values);
    // Opens an array of count elements (records or texts) as the member that field names.
    void openSequence(int field, unsigned long count);
    // The tree's innermost open array has one more element; the last one closes it.
    void elementWritten();
    // Writes record's fields under the record's name table, wherever the fields go now.
    void writeFields(ZERB::IRecord const& record);
    // Writes record's fields into target under the record's name table.
    void writeRecord(Json::Value& target, ZERB::IRecord const& record);
    // target becomes a JSON string of text in UTF-8.
    void putText(std::string const& text, Json::Value& target);
    void putText(std::wstring const& text, Json::Value& target);
    // target becomes an array of the values, each in its own form.
    template <class T>
    void putSequence(std::vector<T> const& values, Json::Value& target);
    // Whether a field goes to a text (false when that text is already finished).
    bool toText() const { return m_writer != nullptr; }
    template <class S>
    void putAny(ZERB::BasicAny<S> const& value, Json::Value& target);
    template <class S>
    void putAnySequence(std::vector<ZERB::BasicAny<S>> const& values, Json::Value& target);

    ZERB::IPacket* m_packet;
    std::vector<char const**> m_scopes;
    Json::Value* m_current;
    TextWriter* m_writer; // set when writing a text
    std::vector<CurrentArray> m_arrays;
    ZERB::PacketTextConverters<InternalException> m_text;
    std::string m_utf8;       // the converted text of the value being written
    std::string m_element;    // the text of the string sequence element being written or measured
    std::string m_sizedText;  // the text stringSequenceElemSize measures
    std::string m_base64;     // the Base64 text of the byte sequence being written
    std::uint64_t m_textsDue; // elements of the string sequence being written still to come
};

} // namespace JsonEncoding
