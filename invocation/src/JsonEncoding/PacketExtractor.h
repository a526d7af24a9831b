// The reader of a received JSON packet's fields.
#pragma once

#include "Encoding/PacketTextConverters.h"
#include "JsonEncoding/InternalException.h"
#include "JsonEncoding/TextDocument.h"
#include "ZERB/IPacketExtractor.h"
#include "Json/Value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace JsonEncoding {

// Reads fields in the forms PacketInserter writes, from a received text (setDocument: straight from
// the text into the destination, without a tree) or from a Json::Value tree (setCurrent): every
// field is the member of the current object that the top name table names at the field's index.
// Both read the same values and fail the same way. Reading is lenient about absence: a missing
// member reads like null, as 0, false, empty or a record whose fields are all absent. The text or
// tree is only read. Numbers are converted to the field's type whatever JSON type they arrived as
// (the int 5 arrives as a byte), with the range checks of Json::Value. Only an Any, or a scalar
// read from an array or object, builds a tree, of that value alone.
//
// The text comes from a peer, so its shape is not trusted:
// - a scalar that does not convert throws the std::runtime_error of Json::Value ("short out of
//   byte range", "Type is not convertible to int", ...);
// - a sequence member that is not an array or null, and a record sequence or Any sequence member
//   that is an object, throws std::runtime_error "json object is not an array";
// - a record read from anything but an object or null (also the value set with setCurrent when a
//   field is read from it) throws std::runtime_error "json object is not an object";
// - an object read as an Any throws std::runtime_error "JsonEncoding::PacketExtractor::json2Any
//   encountered invalid json object type";
// - arrays read as Anys nest at most ZERB::BasicAny::maxNestingDepth deep (deeper:
//   InternalException "vectors of Any values nest deeper than 512 levels");
// - a byte sequence whose text is not Base64 throws InternalException "invalid Base64 text".
// After a throw the destination is partly filled and the stacks and the current value stay as
// they were at that point: the caller abandons the packet.
//
// The text or tree is borrowed: the owner (a packet, or the caller that loads a record) points the
// reader at its root with setDocument or setCurrent and keeps it alive while fields are read. Used
// by one thread at a time.
//
// REQUIRES (not checked): a name table is entered before the first field and every field index lies
// inside the top table; after a record sequence header that gave a count above 0 exactly that many
// extractRecordSequenceElem calls follow before anything else is read from the object holding it.
class PacketExtractor : public ZERB::IPacketExtractor
{
public:
    // One record sequence being read.
    struct CurrentArray
    {
        const Json::Value* parent;     // the value that was current at the header: the object holding the array
        std::uint64_t index;           // the next element to read
        std::uint64_t count;           // the elements the header reported
        TextDocument::Item parentItem; // reading a text: the object holding the array
        TextDocument::Cursor next;     // and where the next element starts
    };

    // packet: what getPacket returns (borrowed; null for a stand-alone reader). Nothing is current
    // and the converters are closed until init and setCurrent.
    explicit PacketExtractor(ZERB::IPacket* packet);
    virtual ~PacketExtractor();
    PacketExtractor(const PacketExtractor&) = delete;
    PacketExtractor& operator=(const PacketExtractor&) = delete;

    // Prepares the converters from UTF-8: to charset for narrow text, to "UTF32LE" for wide text.
    // Called once, before the first field; charset is borrowed and outlives the extractor. Opens
    // them now, unless openLater (the protocol has found that they open), in which case each opens
    // when a text first needs it. Throws InternalException "Unable to initialize charset
    // converter" (the narrow one, opened first) or "Unable to initialize wcharset converter".
    void init(const char* charset, bool openLater = false);
    // Fields are read from value from now on (borrowed; only read, never changed).
    void setCurrent(const Json::Value* value);
    // Fields are read from the object (or null) at of the document from now on (borrowed).
    void setDocument(TextDocument* document, const TextDocument::Item& at);

    ZERB::IPacket* getPacket() const override;
    void enterScope(char const** names) override;
    void leaveScope() override;
    void extractString(int const& field, std::string& value) override;
    void extractString(int const& field, std::wstring& value) override;
    void extractBool(int const& field, bool& value) override;
    void extractByte(int const& field, unsigned char& value) override;
    void extractShort(int const& field, short& value) override;
    void extractInt(int const& field, int& value) override;
    void extractLong(int const& field, long& value) override;
    void extractFloat(int const& field, float& value) override;
    void extractDouble(int const& field, double& value) override;
    void extractRecord(int const& field, ZERB::IRecord& record) override;
    void extractAny(int const& field, ZERB::AnyA& value) override;
    void extractAny(int const& field, ZERB::AnyW& value) override;
    void extractStringSequence(int const& field, std::vector<std::string>& value) override;
    void extractStringSequence(int const& field, std::vector<std::wstring>& value) override;
    void extractBoolSequence(int const& field, std::vector<bool>& value) override;
    void extractByteSequence(int const& field, std::vector<unsigned char>& value) override;
    void extractShortSequence(int const& field, std::vector<short>& value) override;
    void extractIntSequence(int const& field, std::vector<int>& value) override;
    void extractLongSequence(int const& field, std::vector<long>& value) override;
    void extractFloatSequence(int const& field, std::vector<float>& value) override;
    void extractDoubleSequence(int const& field, std::vector<double>& value) override;
    void extractAnySequence(int const& field, std::vector<ZERB::AnyA>& value) override;
    void extractAnySequence(int const& field, std::vector<ZERB::AnyW>& value) override;
    void extractRecordSequenceHeader(int const& field, unsigned long& count) override;
    void extractRecordSequenceElem(ZERB::IRecord& element) override;

    // value becomes an Any of json's own type: empty for null, the number's type (byte, short,
    // int, long, float, double), bool, text of the Any's width, or a vector of Anys for an array.
    void json2Any(Json::Value const& json, ZERB::AnyA& value);
    void json2Any(Json::Value const& json, ZERB::AnyW& value);
    // values gets one Any per element of an array; null and scalars give none.
    void json2AnySequence(Json::Value const& json, std::vector<ZERB::AnyA>& values);
    void json2AnySequence(Json::Value const& json, std::vector<ZERB::AnyW>& values);

private:
    using Item = TextDocument::Item;

    // The member that field names in the current object; the shared null value when absent.
    const Json::Value& member(int field);
    const Item memberItem(int field);
    // The member as a value: from the tree, or built from the text (a number costs no allocation).
    template <class Convert>
    auto scalar(int field, Convert convert);
    // The member as T, converted as (Json::Value::*As) converts it.
    template <class T, T (Json::Value::*As)() const>
    T getScalar(int field);
    // Reads record's fields from source under the record's name table.
    void readRecord(const Json::Value& source, ZERB::IRecord& record);
    void readRecord(const Item& source, ZERB::IRecord& record);
    // The UTF-8 text of a string, null or boolean into m_utf8; other kinds throw.
    void loadUtf8(Json::Value const& json);
    void loadUtf8(const Item& item);
    // m_utf8 converted into text.
    void convertUtf8(std::string& text);
    void convertUtf8(std::wstring& text);
    template <class Source, class T>
    void getText(Source const& source, T& text);
    void getText(const Item& item, std::string& text);
    template <class T, class Read>
    void getSequence(Json::Value const& json, std::vector<T>& values, Read read);
    template <class T, class Read>
    void getSequence(const Item& item, std::vector<T>& values, Read read);
    template <class T>
    void getTextSequence(int field, std::vector<T>& values);
    template <class T, T (Json::Value::*As)() const>
    void getScalarSequence(int field, std::vector<T>& values);
    // Reads the byte sequence of m_utf8's Base64 text.
    void decodeBytes(std::vector<unsigned char>& values);
    // depth: the nesting depth that a vector of Anys held by value would have.
    template <class S>
    void getAny(Json::Value const& json, ZERB::BasicAny<S>& value, std::size_t depth);
    template <class S>
    void getAnySequence(Json::Value const& json, std::vector<ZERB::BasicAny<S>>& values, std::size_t depth);

    ZERB::IPacket* m_packet;
    std::vector<char const**> m_scopes;
    const Json::Value* m_current;
    TextDocument* m_document; // set when reading a text
    Item m_at;                // then the current value
    std::vector<CurrentArray> m_arrays;
    ZERB::PacketTextConverters<InternalException> m_text;
    std::string m_utf8;       // the text of the value being read
    std::string m_narrowText; // Base64 text after the narrow conversion
};

} // namespace JsonEncoding
