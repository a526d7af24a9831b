// The records of the remote model protocol: what they write, what they read, and RAPI::Value.
#include "EngineSuites.h"

#include "RAPI/Value.h"
#include "RAPI/rapiIds.h"
#include "selftest/SuiteRegistry.h"
#include "zidltest/FieldPacket.h"
#include "zidltest/Samples.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zidltest::namesOf;

// Calls insertSelf directly and renders the fields in the order written, as in "type=1, dval=1.5",
// so a test can check names, order and values with one string.
std::string written(const ZERB::IRecord& record)
{
    zidltest::FieldPacket packet;
    record.insertSelf(packet);
    return packet.text();
}

// Each pair gives a message's code and text, and the messages keep the order of the list.
RAPI::Status statusOf(int flags, const std::vector<std::pair<int, std::string>>& messages)
{
    RAPI::Status status;
    status.flags = flags;
    for (const auto& m : messages)
    {
        RAPI::StatusMessage message;
        message.code = m.first;
        message.message = m.second;
        status.messages.push_back(message);
    }
    return status;
}

// The tests pass records through a FieldPacket, which keeps written fields in order and gives them
// up as they are read. A field left over or read twice therefore shows, with no encoding involved.
class RapiRecordTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(RapiRecordTest);
    CPPUNIT_TEST(testValueWritesOnlyTheMemberItsCodeSelects);
    CPPUNIT_TEST(testValueConstructorsAndSetters);
    CPPUNIT_TEST(testValueReadKeepsTheOtherMembers);
    CPPUNIT_TEST(testValueComparison);
    CPPUNIT_TEST(testStatusReadReplacesTheMessages);
    CPPUNIT_TEST(testFieldNamesAndScopes);
    CPPUNIT_TEST(testHugeMessageCountCostsOnlyWhatArrives);
    CPPUNIT_TEST_SUITE_END();

public:
    void testValueWritesOnlyTheMemberItsCodeSelects()
    {
        // All members are filled alike in each case, so the text shows which one the code picked.
        // Codes 2, 3 and 4 share ival, and a code outside 1 to 5 writes itself alone.
        const struct
        {
            int type;
            const char* fields;
        } cases[] = {
            {0, "type=0"},         {1, "type=1, dval=1.5"}, {2, "type=2, ival=7"}, {3, "type=3, ival=7"},
            {4, "type=4, ival=7"}, {5, "type=5, sval=x"},   {6, "type=6"},         {-1, "type=-1"},
        };
        for (const auto& c : cases)
        {
            RAPI::Value value;
            value.type = c.type;
            value.dval = 1.5;
            value.ival = 7;
            value.sval = "x";
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(c.type), std::string(c.fields), written(value));

            RAPI::Valuerecord record;
            record.type = c.type;
            record.dval = 1.5;
            record.ival = 7;
            record.sval = "x";
            // The plain record has no such selection: it writes all four fields whatever its code.
            CPPUNIT_ASSERT_EQUAL(std::string("type=") + std::to_string(c.type) + ", dval=1.5, ival=7, sval=x",
                                 written(record));
        }
        // Nested as a field, the compact form is what travels.
        CPPUNIT_ASSERT(RAPI::Value().getFieldNameScope() == RAPI::ValuerecordIds::Field::Names);
    }

    // Besides the codes that constructors and setters assign, this checks what setters leave
    // alone: they change type and ival, and sval and dval keep what they held.
    void testValueConstructorsAndSetters()
    {
        CPPUNIT_ASSERT_EQUAL(std::string("type=0"), written(RAPI::Value()));
        CPPUNIT_ASSERT_EQUAL(std::string("type=1, dval=2.5"), written(RAPI::Value(2.5)));
        CPPUNIT_ASSERT_EQUAL(std::string("type=5, sval=abc"), written(RAPI::Value("abc")));
        // A null text becomes an empty string with code 5, not a value without a type. The cast
        // selects the text constructor.
        CPPUNIT_ASSERT_EQUAL(std::string("type=5, sval="), written(RAPI::Value(static_cast<const char*>(nullptr))));

        RAPI::Value value("kept");
        value.dval = 3.5;
        value.setInt(-4);
        CPPUNIT_ASSERT_EQUAL(2, value.type);
        CPPUNIT_ASSERT_EQUAL(-4, value.ival);
        value.setElement(12);
        CPPUNIT_ASSERT_EQUAL(3, value.type);
        CPPUNIT_ASSERT_EQUAL(12, value.ival);
        // A bool shares ival with the integer codes and is stored as 1 or 0.
        value.setBool(true);
        CPPUNIT_ASSERT_EQUAL(4, value.type);
        CPPUNIT_ASSERT_EQUAL(1, value.ival);
        value.setBool(false);
        CPPUNIT_ASSERT_EQUAL(0, value.ival);
        // After four setter calls the text and the double from the start are still there, although
        // the code no longer selects them.
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), value.sval);
        CPPUNIT_ASSERT_EQUAL(3.5, value.dval);
    }

    // Reading mirrors writing: the code is read first and decides which single member follows.
    // Members not sent keep their old contents, so a reused Value can carry stale ones.
    void testValueReadKeepsTheOtherMembers()
    {
        zidltest::FieldPacket packet;
        RAPI::Value(2.5).insertSelf(packet);
        RAPI::Value value("was a string");
        value.ival = 9;
        value.extractSelf(packet);
        CPPUNIT_ASSERT_EQUAL(1, value.type);
        CPPUNIT_ASSERT_EQUAL(2.5, value.dval);
        CPPUNIT_ASSERT_EQUAL(std::string("was a string"), value.sval);
        CPPUNIT_ASSERT_EQUAL(9, value.ival);
        // Both fields, type and dval, were consumed and nothing else was asked for.
        CPPUNIT_ASSERT(packet.fields.empty());

        // A code it does not know reads nothing more, so what follows stays in place.
        zidltest::FieldPacket unknown;
        // The packet now gets type=8, then type=1 and dval=1. Reading the first value must take
        // one field; if it took more, the second would start in the wrong place.
        RAPI::Value odd;
        odd.type = 8;
        odd.insertSelf(unknown);
        RAPI::Value(1.0).insertSelf(unknown);
        RAPI::Value first;
        first.extractSelf(unknown);
        CPPUNIT_ASSERT_EQUAL(8, first.type);
        RAPI::Value second;
        second.extractSelf(unknown);
        CPPUNIT_ASSERT(second == RAPI::Value(1.0));
    }

    // Two values are equal when their codes agree and the member that code selects agrees. Other
    // members do not count.
    void testValueComparison()
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Code 0 selects no member, so these two are equal although dval and sval differ.
        RAPI::Value zeroA, zeroB;
        zeroA.dval = 1;
        zeroA.sval = "a";
        RAPI::Value two, three;
        two.setInt(5);
        three.setElement(5);
        RAPI::Value seven, sevenToo;
        // Code 7 also selects no member, yet unlike code 0 it compares unequal, even between
        // identical values.
        seven.type = sevenToo.type = 7;
        RAPI::Value ab("ab"), abc("abc"), ab2("ab"), ba("ba");
        // Both hold ival 1, so the codes 4 and 2 are what makes them differ.
        RAPI::Value yes, one;
        yes.setBool(true);
        one.setInt(1);
        // Comparison accepts the plain record as right-hand side. Its sval is set to show that
        // code 2 looks at ival alone.
        RAPI::Valuerecord record;
        record.type = 2;
        record.ival = 5;
        record.sval = "ignored";
        const struct
        {
            const char* what;
            RAPI::Value left;
            RAPI::Valuerecord right;
            bool equal;
        } cases[] = {
            {"NaN and NaN", RAPI::Value(nan), RAPI::Value(nan), false},
            {"0.0 and -0.0", RAPI::Value(0.0), RAPI::Value(-0.0), true},
            {"code 0 whatever the members", zeroA, zeroB, true},
            {"codes 2 and 3 with one ival", two, three, false},
            {"codes 4 and 2", yes, one, false},
            {"codes beyond 5", seven, sevenToo, false},
            {"strings of other lengths", ab, abc, false},
            {"same strings", ab, ab2, true},
            {"same length, other bytes", ab, ba, false},
            {"a plain record", two, record, true},
        };
        for (const auto& c : cases)
        {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.equal, c.left == c.right);
            // != must be the exact opposite of ==, so NaN gives true here.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, !c.equal, c.left != c.right);
        }
    }

    // Reading into a status that already holds messages must leave exactly those sent, whether the
    // old vector was longer, shorter or empty.
    void testStatusReadReplacesTheMessages()
    {
        const RAPI::Status two = statusOf(3, {{1, "first"}, {2, "second"}});
        const struct
        {
            const char* what;
            RAPI::Status before;
            RAPI::Status sent;
        } cases[] = {
            {"longer vector", statusOf(9, {{7, "a"}, {8, "b"}, {9, "c"}, {10, "d"}}), two},
            {"shorter vector", statusOf(9, {{7, "a"}}), two},
            {"empty vector", RAPI::Status(), two},
            {"no messages sent", statusOf(9, {{7, "a"}, {8, "b"}}), statusOf(0, {})},
        };
        for (const auto& c : cases)
        {
            zidltest::FieldPacket packet;
            c.sent.insertSelf(packet);
            // A copy with old contents, so leftovers from before would appear in the text compared
            // below.
            RAPI::Status status = c.before;
            status.extractSelf(packet);
            // Comparing the written text covers the flags and each message's code and text in
            // order.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, written(c.sent), written(status));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.sent.messages.size(), status.messages.size());
        }
    }

    void testFieldNamesAndScopes()
    {
        // Order matters as much as spelling, because packets address a field by its position in
        // these tables. Swapping two names would put values under the wrong field.
        const struct
        {
            char const** table;
            std::vector<std::string> names;
        } tables[] = {
            {RAPI::ValuerecordIds::Field::Names, {"type", "dval", "ival", "sval"}},
            {RAPI::StatusMessageIds::Field::Names, {"code", "message"}},
            {RAPI::StatusIds::Field::Names, {"flags", "messages"}},
            {RAPI::DataInfoIds::Field::Names, {"Dimension", "RootSets", "DomainSets", "ReadOnly"}},
            {RAPI::SetDataInfoIds::Field::Names, {"ParentSet", "ReadOnly"}},
            {RAPI::ProcedureArgIds::Field::Names, {"dimension", "type", "inout", "name"}},
            {RAPI::ProcedureInfoIds::Field::Names, {"arguments"}},
            {RAPI::DataChangeIds::Field::Names, {"DataName", "DataVersion"}},
            {RAPI::FilterIds::Field::Names, {"domains", "elements"}},
            {RAPI::SessionOptionsIds::Field::Names, {"VelmoCommandline", "MaxTransmitSize"}},
        };
        for (const auto& t : tables)
            CPPUNIT_ASSERT(namesOf(t.table) == t.names);

        // Each record writes and reads inside its own scope, elements inside theirs.
        const RAPI::Status status = statusOf(1, {{4, "m"}});
        zidltest::FieldPacket packet;
        status.insertSelf(packet);
        CPPUNIT_ASSERT_EQUAL(std::string("flags=1, messages#=1, messages[].code=4, messages[].message=m"),
                             packet.text());
        RAPI::Status back;
        back.extractSelf(packet);
        // Scopes are noted by their first field name: "enter flags" is the status and "enter code"
        // its one message, each closed by a leave. The first four entries come from writing, the
        // last four from reading, so both sides must nest alike.
        CPPUNIT_ASSERT(packet.scopes == std::vector<std::string>({"enter flags", "enter code", "leave", "leave",
                                                                  "enter flags", "enter code", "leave", "leave"}));

        RAPI::DataInfo info;
        // DomainSets is left unset, which shows that an empty list is still written as a field and
        // not skipped.
        info.Dimension = 2;
        info.RootSets = {"i", "j"};
        info.ReadOnly = true;
        CPPUNIT_ASSERT_EQUAL(std::string("Dimension=2, RootSets=i|j, DomainSets=, ReadOnly=true"), written(info));
        RAPI::SessionOptions options;
        options.VelmoCommandline = "-x";
        options.MaxTransmitSize = 64;
        CPPUNIT_ASSERT_EQUAL(std::string("VelmoCommandline=-x, MaxTransmitSize=64"), written(options));

        // Default-constructed records hold zeros and empties.
        CPPUNIT_ASSERT_EQUAL(std::string("type=0, dval=0, ival=0, sval="), written(RAPI::Valuerecord()));
        CPPUNIT_ASSERT_EQUAL(std::string("dimension=0, type=0, inout=0, name="), written(RAPI::ProcedureArg()));
    }

    void testHugeMessageCountCostsOnlyWhatArrives()
    {
        zidltest::FieldPacket packet;
        statusOf(1, {{1, "a"}, {2, "b"}}).insertSelf(packet);
        // Field 0 is flags and field 1 the message count, so this turns the count from 2 into 2^40
        // while two messages remain in the packet.
        packet.fields[1].second = std::to_string(1ul << 40);
        // Three old messages give the reader elements to reuse, and values that must not survive
        // in the places it reaches.
        RAPI::Status status = statusOf(5, {{7, "x"}, {8, "y"}, {9, "z"}});
        // The first two messages are read; the third finds no field left, and that makes the read
        // throw.
        CPPUNIT_ASSERT_THROW(status.extractSelf(packet), std::runtime_error);
        // The elements that arrived are read in place; nothing was sized from the count.
        CPPUNIT_ASSERT(status.messages.size() <= 3);
        CPPUNIT_ASSERT(status.messages.capacity() < 64);
        // A failed read is not undone: the messages read before the throw have replaced the old
        // ones, so after an exception the record is a mixture and not its former self.
        CPPUNIT_ASSERT_EQUAL(std::string("a"), status.messages[0].message);
        CPPUNIT_ASSERT_EQUAL(std::string("b"), status.messages[1].message);
    }
};

} // namespace

// Stands outside the unnamed namespace because other files call it; the fixture itself stays
// private to this one.
void q7ifc::UnitTest::registerRapiRecordTest()
{
    selftest::registerSuite<RapiRecordTest>("RapiRecordTest");
}
