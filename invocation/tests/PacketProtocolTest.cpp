/*
 * Checks the binary packet protocol from outside, through its factory and the ZERB interfaces
 * alone. Records go through storeRecord and come back through loadRecord, and the bytes in between
 * are compared with hex written out by hand, which pins the wire layout. Other tests make a record
 * or its input fail and then look at the exception, the caller's bytes and the log. The last one
 * drives a packet from commit to receiveData and compares the trace lines in order.
 */
#include "BinaryTestSupport.h"
#include "SampleRecords.h"

#include "BinaryEncoding/InternalException.h"
#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketReceiver.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using binarytest::Bytes;
using binarytest::hex;
using Common::SmartPtr;

namespace {

// Makes a new protocol at each call, with no core and buffers of 16384 bytes. A test that calls it
// twice stores with one protocol and loads with another, so the bytes must carry all that loading
// needs.
SmartPtr<ZERB::IPacketProtocol> binaryProtocol()
{
    return BinaryEncoding::createPacketProtocol(nullptr, 16384, "UTF8");
}

struct EmptyRecord final : ZERB::IRecord
{
    void extractSelf(ZERB::IPacketExtractor& extractor) override
    {
        // Scopes are entered and left in pairs even with nothing between them, the same way as in
        // insertSelf.
        extractor.enterScope(getFieldNameScope());
        extractor.leaveScope();
    }
    void insertSelf(ZERB::IPacketInserter& inserter) const override
    {
        inserter.enterScope(getFieldNameScope());
        inserter.leaveScope();
    }
    char const** getFieldNameScope() const override
    {
        // Static, because the caller gets a pointer to the array and uses it after this method has
        // returned.
        static char const* names[] = {""};
        return names;
    }
};

} // namespace

class PacketProtocolTest : public CppUnit::TestFixture
{
    // A test method runs only when it is listed here; one that is merely defined compiles and is
    // silently left out.
    CPPUNIT_TEST_SUITE(PacketProtocolTest);
    CPPUNIT_TEST(testProtocolIsNamedBinary);
    CPPUNIT_TEST(testStoredRecordIsTheBodyOfItsFields);
    CPPUNIT_TEST(testStoringKeepsTheBytesAlreadyThere);
    CPPUNIT_TEST(testRecordWithoutFieldsIsStoredAsNothing);
    CPPUNIT_TEST(testFailuresOfTheRecordReachTheCaller);
    CPPUNIT_TEST(testBufferSizeBelowOneIsRefused);
    CPPUNIT_TEST(testEveryOperationTracesItsName);
    CPPUNIT_TEST_SUITE_END();

public:
    void testProtocolIsNamedBinary()
    {
        SmartPtr<ZERB::IPacketProtocol> protocol = binaryProtocol();
        CPPUNIT_ASSERT_EQUAL(std::string("binary"), std::string(protocol->getName()));
        ZERB::IPacketReceiver* receiver = protocol->createPacketReceiver(nullptr);
        // The count is read through the raw pointer before held takes its reference, since the
        // point is that a new receiver comes with none.
        CPPUNIT_ASSERT_EQUAL(0, receiver->getRefCnt());
        SmartPtr<ZERB::IPacketReceiver> held(receiver);
        ZERB::PacketPtr packet(protocol->createOutPacket(nullptr));
        // Protocol and packet were both made with null, so the packet has neither a connection nor
        // a core to name.
        CPPUNIT_ASSERT(!packet->getConnection() && !packet->getCore());
    }

    void testStoredRecordIsTheBodyOfItsFields()
    {
        zerbtest::Stored record;
        record.iks = 88;
        record.ei = "Y";
        record.zet = 2.33;
        Bytes bytes;
        binaryProtocol()->storeRecord(&record, bytes);
        // Integers are little-endian: 88 is 58 00 00 00, then the text has an eight-byte length of
        // 1 before its single byte 59, and 2.33 fills the last eight bytes as an IEEE double. That
        // is 4 + 8 + 1 + 8 = 21 bytes, with no header, field name or padding.
        CPPUNIT_ASSERT_EQUAL(std::string("58 00 00 00 01 00 00 00 00 00 00 00 59 A4 70 3D 0A D7 A3 02 40"), hex(bytes));

        zerbtest::Stored loaded;
        binaryProtocol()->loadRecord(&loaded, bytes);
        CPPUNIT_ASSERT_EQUAL(88, loaded.iks);
        CPPUNIT_ASSERT_EQUAL(std::string("Y"), loaded.ei);
        CPPUNIT_ASSERT_EQUAL(2.33, loaded.zet);

        // Bytes after the record's last field are not looked at.
        bytes.push_back(0xEE);
        zerbtest::Stored again;
        binaryProtocol()->loadRecord(&again, bytes);
        CPPUNIT_ASSERT_EQUAL(88, again.iks);
    }

    void testStoringKeepsTheBytesAlreadyThere()
    {
        zerbtest::FourNumbers record;
        record.byteVal = 7;
        record.lVal = -1;
        Bytes bytes = {0xAA, 0xBB};
        SmartPtr<ZERB::IPacketProtocol> protocol = binaryProtocol();
        // storeRecord appends. Each call adds 15 bytes here, the 07, six zero bytes of the fields
        // left alone and eight FF for -1, so AA BB and two records make 32 bytes.
        protocol->storeRecord(&record, bytes);
        protocol->storeRecord(&record, bytes);
        CPPUNIT_ASSERT_EQUAL(std::string("AA BB 07 00 00 00 00 00 00 FF FF FF FF FF FF FF FF"
                                         " 07 00 00 00 00 00 00 FF FF FF FF FF FF FF FF"),
                             hex(bytes));
    }

    void testRecordWithoutFieldsIsStoredAsNothing()
    {
        EmptyRecord empty;
        Bytes bytes;
        binaryProtocol()->storeRecord(&empty, bytes);
        CPPUNIT_ASSERT(bytes.empty());
        // Loading from no bytes is fine as long as the record asks for none; the Stored record
        // below asks for its first field and fails.
        binaryProtocol()->loadRecord(&empty, bytes);

        // The capture has to be in place before the failing load, or the warning would be written
        // unseen.
        selftest::LogCapture capture("ZERB.Exceptions.BinaryEncoding.InternalException");
        zerbtest::Stored record;
        try
        {
            binaryProtocol()->loadRecord(&record, bytes);
            // CPPUNIT_FAIL throws an exception of CppUnit's own, which the catch below does not
            // take, so the failure reaches the runner.
            CPPUNIT_FAIL("a record loaded from nothing");
        }
        catch (const BinaryEncoding::InternalException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("packet buffer exhausted"), std::string(e.what()));
        }
        // Written at once, or with its count within a second when a line of its kind held it back.
        CPPUNIT_ASSERT(selftest::waitUntil(
            [&] { return capture.count(log4cxx::Level::getWarn(), "packet buffer exhausted") == 1; }, 10000));
    }

    void testFailuresOfTheRecordReachTheCaller()
    {
        SmartPtr<ZERB::IPacketProtocol> protocol = binaryProtocol();
        binarytest::ScriptedRecord failing;
        failing.write = [](ZERB::IPacketInserter& out) {
            // One int goes in before the throw, so there is half a record that must not show up in
            // the caller's bytes.
            out.insertInt(0, 1);
            throw std::runtime_error("record failed");
        };
        failing.read = [](ZERB::IPacketExtractor& in) {
            int value;
            in.extractInt(0, value);
            throw std::runtime_error("record failed");
        };
        // The int 1 in little-endian form, just enough for the read above to succeed before it
        // throws.
        const Bytes stored = {1, 0, 0, 0};
        // Several rounds on one protocol, so that a buffer spoiled by one failure would be met by
        // the next round or by the store after the loop.
        for (int round = 0; round < 3; ++round)
        {
            Bytes bytes = {0x11};
            CPPUNIT_ASSERT_THROW(protocol->storeRecord(&failing, bytes), std::runtime_error);
            CPPUNIT_ASSERT(bytes == Bytes{0x11});
            // The lent bytes go back to their owner untouched and never into the pool, whose
            // buffers later packets reuse.
            CPPUNIT_ASSERT_THROW(protocol->loadRecord(&failing, stored), std::runtime_error);
            zerbtest::Stored cut;
            // The first field takes four bytes, which leaves one where the text's eight-byte
            // length should be.
            CPPUNIT_ASSERT_THROW(protocol->loadRecord(&cut, Bytes{1, 0, 0, 0, 9}), BinaryEncoding::InternalException);
        }
        // After nine failures the same protocol must still store and load a whole record.
        zerbtest::Stored record;
        record.ei = "still fine";
        Bytes bytes;
        protocol->storeRecord(&record, bytes);
        zerbtest::Stored loaded;
        protocol->loadRecord(&loaded, bytes);
        CPPUNIT_ASSERT_EQUAL(std::string("still fine"), loaded.ei);
    }

    void testBufferSizeBelowOneIsRefused()
    {
        for (int size : {0, -1})
        {
            try
            {
                SmartPtr<ZERB::IPacketProtocol> protocol = BinaryEncoding::createPacketProtocol(nullptr, size, "UTF8");
                CPPUNIT_FAIL("buffer size " + std::to_string(size) + " accepted");
            }
            catch (const BinaryEncoding::InternalException& e)
            {
                // The message names the refused size, so for -1 it ends in "size -1".
                CPPUNIT_ASSERT_EQUAL("invalid packet buffer size " + std::to_string(size), std::string(e.what()));
            }
        }
    }

    // The protocol, its packets and its receivers each say at TRACE, on their own logger, which
    // operation runs: one line per call.
    void testEveryOperationTracesItsName()
    {
        // Made before the capture starts, so the list below begins with the first operation on it.
        SmartPtr<ZERB::IPacketProtocol> protocol = binaryProtocol();
        // The loggers expected below are children of this one, and log4cxx hands their lines up to
        // it.
        selftest::LogCapture capture("ZERB.BinaryEncoding", log4cxx::Level::getTrace());

        ZERB::PacketPtr packet(protocol->createOutPacket(nullptr));
        packet->getPacketInserter().insertByte(0, 7);
        binarytest::TakeStream out;
        CPPUNIT_ASSERT(packet->commit(&out));
        SmartPtr<ZERB::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
        binarytest::FeedStream in;
        // What commit wrote is fed back unchanged, so the receiver gets a complete packet and
        // returns true at its first call.
        in.feed(out.bytes);
        ZERB::IPacket* received = nullptr;
        CPPUNIT_ASSERT(receiver->receiveData(&in, received));
        received->destroy();
        zerbtest::Stored record;
        Bytes bytes;
        protocol->storeRecord(&record, bytes);
        protocol->loadRecord(&record, bytes);

        // Six calls give eight lines: receiveData also traces its header check, and storeRecord
        // commits a packet inside. Adding a trace line to any of these operations means adding it
        // here, in its place.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"ZERB.BinaryEncoding.PacketProtocol", "createOutPacket"},
            {"ZERB.BinaryEncoding.Packet", "commit()"},
            {"ZERB.BinaryEncoding.PacketProtocol", "createPacketReceiver"},
            {"ZERB.BinaryEncoding.PacketReceiver", "receiveData"},
            {"ZERB.BinaryEncoding.PacketReceiver", "verifyPacketHeader"},
            {"ZERB.BinaryEncoding.PacketProtocol", "storeRecord"},
            {"ZERB.BinaryEncoding.Packet", "commit()"},
            {"ZERB.BinaryEncoding.PacketProtocol", "loadRecord"},
        };
        const std::vector<selftest::CapturedLine> lines = capture.lines();
        // Comes before the loop because a mismatch ends the test here, which keeps expected[i] in
        // range.
        CPPUNIT_ASSERT_EQUAL(expected.size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
        {
            const std::string label = "line " + std::to_string(i);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, log4cxx::Level::getTrace()->toInt(), lines[i].level);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, expected[i].first, lines[i].logger);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(label, expected[i].second, lines[i].message);
        }
    }
};

SELFTEST_SUITE(PacketProtocolTest);
