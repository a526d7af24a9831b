/*
 * Checks how the packet factory builds request, response and error packets, and how it keeps the
 * handlers of two-way calls until they are answered, taken back, abandoned or dropped. Packets of
 * the binary protocol are written to a stream and compared as bytes or parsed back into a header;
 * those of the named-field protocol are compared field by field. The handlers write what happens
 * to them into a log that the test owns, and their reference counts show whether the factory still
 * holds them. Ids start at 2 in a new factory, and the tests rely on that.
 */
#include "BinaryTestSupport.h"
#include "DispatchTestSupport.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "Common/SmartPtr.h"
#include "ZERB/core/DispatchInfoHack.h"
#include "ZERB/core/PacketFactory.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

using binarytest::Bytes;
using Common::SmartPtr;
using dispatchtest::KeepingConnection;
using dispatchtest::NamedFieldPacket;
using dispatchtest::NamedFieldProtocol;
using dispatchtest::RecordingHandler;
using ZERB::CompletionHandlerId_t;
using ZERB::DispatchInfoHack;
using ZERB::IInternalCompletionHandlerPtr;
using ZERB::PacketFactory;
using ZERB::PacketPtr;

namespace {

// The two protocols show different halves of this: binary requests carry the 3, named-field
// requests the text.
const ZERB::MethodInfo echo = {3, "echo"};

// The body of a binary packet: its wire form without the 8-byte frame header.
Bytes bodyOf(ZERB::IPacket& packet)
{
    // One commit must write the whole packet, or the assertion fails. Use it once per binary
    // packet: a packet that is written out adds nothing to a second stream, and the cut after 8
    // bytes would then run past the end.
    binarytest::TakeStream stream;
    CPPUNIT_ASSERT(packet.commit(&stream));
    return Bytes(stream.bytes.begin() + 8, stream.bytes.end());
}

DispatchInfoHack headerOf(ZERB::IPacket& packet)
{
    // Goes through the wire form, so it uses the packet up as bodyOf does; whatever else is to be
    // read must come from the returned header.
    DispatchInfoHack header;
    binarytest::load(bodyOf(packet), [&](ZERB::IPacketExtractor& in) { header.extractHeader(in); });
    return header;
}

// A binary connection's factory, as a connection makes it. Enqueued packets hold their connection,
// so they go when the connection would have written them.
struct BinaryConnection
{
    // Packet and connection would otherwise hold each other, and neither count would reach zero.
    // The destructor's body runs before the members are released, so the circle is open by then.
    ~BinaryConnection() { connection->enqueued.clear(); }
    // Declared before the factory because members are initialised in this order and the factory is
    // given the connection.
    SmartPtr<KeepingConnection> connection = new KeepingConnection();
    SmartPtr<PacketFactory> factory =
        new PacketFactory(nullptr, connection, BinaryEncoding::createPacketProtocol(nullptr, 16384, "UTF8"));
};

} // namespace

class PacketFactoryTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(PacketFactoryTest);
    CPPUNIT_TEST(testBinaryRequestsNameTheMethodById);
    CPPUNIT_TEST(testNamedRequestsNameTheMethodByName);
    CPPUNIT_TEST(testFirstTwoWayCallGetsTwoAndOneWayCallsTakeNoId);
    CPPUNIT_TEST(testPendingIdsAreSkippedAndTheCounterWraps);
    CPPUNIT_TEST(testResponseAndErrorHeaders);
    CPPUNIT_TEST(testAnAnswerTakesItsCallOnce);
    CPPUNIT_TEST(testLocalCloseAbandonsPendingCallsInIdOrder);
    CPPUNIT_TEST(testTimedOutCallTakesItselfBack);
    CPPUNIT_TEST(testReleasedFactoryDropsPendingCallsWithoutAbandoningThem);
    CPPUNIT_TEST(testRequestWhoseHeaderFailsLeavesNothingPending);
    CPPUNIT_TEST(testOperationsTraceTheirArguments);
    CPPUNIT_TEST_SUITE_END();

public:
    // After the leading byte come 32-bit numbers, low byte first: object 7, method 3 and, for a
    // two-way call, handler id 2. The one-way form has another leading byte and ends after the
    // method, 9 bytes instead of 13.
    void testBinaryRequestsNameTheMethodById()
    {
        BinaryConnection binary;
        std::vector<std::string> log;
        SmartPtr<RecordingHandler> handler = new RecordingHandler("a", log);
        PacketPtr twoWay(binary.factory->createRequestPacket(7, echo, handler));
        CPPUNIT_ASSERT(twoWay->getConnection() == binary.connection.get());
        CPPUNIT_ASSERT_EQUAL(std::string("49 07 00 00 00 03 00 00 00 02 00 00 00"), binarytest::hex(bodyOf(*twoWay)));
        PacketPtr oneWay(binary.factory->createRequestPacket(7, echo, nullptr));
        CPPUNIT_ASSERT_EQUAL(std::string("4E 07 00 00 00 03 00 00 00"), binarytest::hex(bodyOf(*oneWay)));
        // Creating a request only builds it; handing it to the connection is left to the caller.
        CPPUNIT_ASSERT(binary.connection->enqueued.empty());
    }

    // The same two calls through a protocol whose packets name their fields. The method's number 3
    // appears nowhere, and the one-way call has no field for a handler id.
    void testNamedRequestsNameTheMethodByName()
    {
        SmartPtr<NamedFieldProtocol> protocol = new NamedFieldProtocol();
        SmartPtr<KeepingConnection> connection = new KeepingConnection();
        SmartPtr<PacketFactory> factory = new PacketFactory(nullptr, connection, protocol);
        std::vector<std::string> log;
        SmartPtr<RecordingHandler> handler = new RecordingHandler("a", log);

        PacketPtr twoWay(factory->createRequestPacket(7, echo, handler));
        const std::map<std::string, std::string> invoke = {{"Dispatch.type", "156"},
                                                           {"Dispatch.invokeS.objectId", "7"},
                                                           {"Dispatch.invokeS.methodName", "echo"},
                                                           {"Dispatch.invokeS.completionHandlerId", "2"}};
        // The cast holds because this factory's packets come from NamedFieldProtocol. Comparing
        // whole maps also catches a field too many, not just a missing or wrong one.
        CPPUNIT_ASSERT(invoke == static_cast<NamedFieldPacket&>(*twoWay).fields);

        PacketPtr oneWay(factory->createRequestPacket(7, echo, nullptr));
        const std::map<std::string, std::string> notify = {
            {"Dispatch.type", "161"}, {"Dispatch.notifyS.objectId", "7"}, {"Dispatch.notifyS.methodName", "echo"}};
        CPPUNIT_ASSERT(notify == static_cast<NamedFieldPacket&>(*oneWay).fields);
    }

    void testFirstTwoWayCallGetsTwoAndOneWayCallsTakeNoId()
    {
        BinaryConnection binary;
        std::vector<std::string> log;
        SmartPtr<RecordingHandler> handler = new RecordingHandler("a", log);
        std::vector<CompletionHandlerId_t> issued;
        for (bool twoWay : {true, false, false, true, true})
        {
            // A value the factory does not issue here, so a one-way call that left the variable
            // alone would show up as -99 instead of 0.
            CompletionHandlerId_t id = -99;
            PacketPtr packet(binary.factory->createRequestPacket(1, echo, twoWay ? handler.get() : nullptr, &id));
            const DispatchInfoHack header = headerOf(*packet);
            // Compares only for two-way calls; for the others both sides are 0, since their header
            // has no handler id to read.
            CPPUNIT_ASSERT_EQUAL(twoWay ? id : 0, twoWay ? header.invoke.completionHandlerId : 0);
            issued.push_back(id);
        }
        // The two one-way calls report 0 and use up no number, so the fourth call gets 3, right
        // after 2.
        CPPUNIT_ASSERT((std::vector<CompletionHandlerId_t>{2, 0, 0, 3, 4}) == issued);
    }

    void testPendingIdsAreSkippedAndTheCounterWraps()
    {
        BinaryConnection binary;
        std::vector<std::string> log;
        SmartPtr<RecordingHandler> handler = new RecordingHandler("a", log);
        // The packet is destroyed at once, yet the call stays pending: the entry belongs to the
        // factory, not to the packet. One handler may stand under several ids.
        auto next = [&] {
            CompletionHandlerId_t id = 0;
            PacketPtr(binary.factory->createRequestPacket(1, echo, handler, &id));
            return id;
        };
        CPPUNIT_ASSERT_EQUAL(2, next());
        CPPUNIT_ASSERT_EQUAL(3, next());
        // Puts the counter back so that 2 is the next candidate; 2 and 3 are taken, which leaves
        // 4.
        binary.factory->setLastIdForTesting(1);
        CPPUNIT_ASSERT_EQUAL(4, next()); // 2 and 3 are still pending
        binary.factory->retrieveCompletionHandler(2);
        binary.factory->setLastIdForTesting(1);
        CPPUNIT_ASSERT_EQUAL(2, next()); // answered, so free again

        // After the largest int the counter goes on at the smallest one and counts up from there,
        // so negative ids are valid.
        binary.factory->setLastIdForTesting(INT_MAX - 1);
        CPPUNIT_ASSERT_EQUAL(INT_MAX, next());
        CPPUNIT_ASSERT_EQUAL(INT_MIN, next());
        CPPUNIT_ASSERT_EQUAL(INT_MIN + 1, next());
    }

    void testResponseAndErrorHeaders()
    {
        BinaryConnection binary;
        // Four different bytes make the order visible: 0x01020304 goes out as 04 03 02 01.
        PacketPtr response(binary.factory->createResponsePacket(0x01020304));
        CPPUNIT_ASSERT_EQUAL(std::string("52 04 03 02 01"), binarytest::hex(bodyOf(*response)));
        CPPUNIT_ASSERT(binary.connection->enqueued.empty());

        // Unlike the create methods, this one hands its packet to the connection itself, so it is
        // found in the queue.
        binary.factory->sendErrorPacket(2, -1, L"object no longer exists");
        CPPUNIT_ASSERT_EQUAL(size_t(1), binary.connection->enqueued.size());
        const DispatchInfoHack error = headerOf(*binary.connection->enqueued[0]);
        CPPUNIT_ASSERT_EQUAL(int(DispatchInfoHack::typeError), int(error.type));
        CPPUNIT_ASSERT_EQUAL(2, error.error.completionHandlerId);
        CPPUNIT_ASSERT_EQUAL(-1, error.error.errorCode);
        CPPUNIT_ASSERT(error.error.errorMsg == L"object no longer exists");
    }

    void testAnAnswerTakesItsCallOnce()
    {
        BinaryConnection binary;
        std::vector<std::string> log;
        SmartPtr<RecordingHandler> a = new RecordingHandler("a", log);
        SmartPtr<RecordingHandler> b = new RecordingHandler("b", log);
        // The first call gets id 2 and the second id 3; they are then answered in the opposite
        // order, after an unknown id that must yield null.
        PacketPtr(binary.factory->createRequestPacket(1, echo, a));
        PacketPtr(binary.factory->createRequestPacket(1, echo, b));
        CPPUNIT_ASSERT(!binary.factory->retrieveCompletionHandler(99));
        CPPUNIT_ASSERT(binary.factory->retrieveCompletionHandler(3).get() == b.get());
        CPPUNIT_ASSERT(!binary.factory->retrieveCompletionHandler(3));
        CPPUNIT_ASSERT(binary.factory->retrieveCompletionHandler(2).get() == a.get());
        // Only the test's own pointer is left, so the factory let go of the handler when it handed
        // it out. The empty log shows that fetching a handler does not notify it.
        CPPUNIT_ASSERT_EQUAL(1, a->getRefCnt());
        CPPUNIT_ASSERT(log.empty());
    }

    void testLocalCloseAbandonsPendingCallsInIdOrder()
    {
        BinaryConnection binary;
        std::vector<std::string> log;
        // Issued as 2147483647, -2147483648, -2147483647, -2147483646; the third is answered.
        binary.factory->setLastIdForTesting(INT_MAX - 1);
        std::vector<SmartPtr<RecordingHandler>> handlers;
        for (const char* name : {"first", "second", "third", "fourth"})
        {
            handlers.push_back(new RecordingHandler(name, log));
            PacketPtr(binary.factory->createRequestPacket(1, echo, handlers.back()));
        }
        // This is the id of the third call, which must therefore be missing from the log below.
        binary.factory->retrieveCompletionHandler(INT_MIN + 1);

        binary.factory->clearCompletionHandlers();
        // The order is that of the signed numbers, not of issue: INT_MIN, then INT_MIN + 2, then
        // INT_MAX, which was issued first and comes last.
        CPPUNIT_ASSERT((std::vector<std::string>{"second abandoned", "fourth abandoned", "first abandoned"}) == log);
        for (const auto& handler : handlers)
            CPPUNIT_ASSERT_EQUAL(1, handler->getRefCnt());
        CPPUNIT_ASSERT(!binary.factory->retrieveCompletionHandler(INT_MAX));
        // A second close finds no entries, so the log stays at three lines.
        binary.factory->clearCompletionHandlers();
        CPPUNIT_ASSERT_EQUAL(size_t(3), log.size());
    }

    void testTimedOutCallTakesItselfBack()
    {
        BinaryConnection binary;
        std::vector<std::string> log;
        SmartPtr<RecordingHandler> caller = new RecordingHandler("caller", log);
        SmartPtr<RecordingHandler> other = new RecordingHandler("other", log);
        CompletionHandlerId_t id = 0;
        PacketPtr(binary.factory->createRequestPacket(1, echo, caller, &id));
        // Id and handler must both match. A wrong handler gets false and leaves the entry in
        // place, as the successful removal after it proves.
        CPPUNIT_ASSERT(!binary.factory->removeCompletionHandler(id, other));
        CPPUNIT_ASSERT(binary.factory->removeCompletionHandler(id, caller));
        CPPUNIT_ASSERT_EQUAL(1, caller->getRefCnt());
        // The late answer finds nothing, and a close has nothing to abandon.
        CPPUNIT_ASSERT(!binary.factory->retrieveCompletionHandler(id));
        CPPUNIT_ASSERT(!binary.factory->removeCompletionHandler(id, caller));
        binary.factory->clearCompletionHandlers();
        CPPUNIT_ASSERT(log.empty());
    }

    void testReleasedFactoryDropsPendingCallsWithoutAbandoningThem()
    {
        std::vector<std::string> log;
        SmartPtr<RecordingHandler> handler = new RecordingHandler("a", log);
        // A placeholder, replaced inside the block by the connection under test, so that its count
        // can still be read once the block has ended.
        SmartPtr<KeepingConnection> connection = new KeepingConnection();
        {
            BinaryConnection binary;
            PacketPtr(binary.factory->createRequestPacket(1, echo, handler));
            // One reference is the test's, the other belongs to the pending entry.
            CPPUNIT_ASSERT_EQUAL(2, handler->getRefCnt());
            connection = binary.connection;
        }
        // Releasing the factory frees its entries and its connection, but the handlers hear
        // nothing: only clearCompletionHandlers abandons calls.
        CPPUNIT_ASSERT_EQUAL(1, handler->getRefCnt());
        CPPUNIT_ASSERT_EQUAL(1, connection->getRefCnt());
        CPPUNIT_ASSERT(log.empty());
    }

    void testRequestWhoseHeaderFailsLeavesNothingPending()
    {
        SmartPtr<NamedFieldProtocol> protocol = new NamedFieldProtocol();
        // Makes writing the header throw after the factory has been given the handler, the moment
        // at which an entry could be left behind.
        protocol->failInserts = true;
        SmartPtr<PacketFactory> factory = new PacketFactory(nullptr, nullptr, protocol);
        std::vector<std::string> log;
        SmartPtr<RecordingHandler> handler = new RecordingHandler("a", log);
        CPPUNIT_ASSERT_THROW(factory->createRequestPacket(1, echo, handler), std::runtime_error);
        CPPUNIT_ASSERT_EQUAL(1, handler->getRefCnt());
        // A new factory would have given this call id 2, so that is where a leftover would be.
        CPPUNIT_ASSERT(!factory->retrieveCompletionHandler(2));
    }

    void testOperationsTraceTheirArguments()
    {
        BinaryConnection binary;
        std::vector<std::string> log;
        SmartPtr<RecordingHandler> handler = new RecordingHandler("a", log);
        // Opened after the connection is made, so that only the four calls below count. Each must
        // trace one line, even the last, whose id is not pending. A null handler is printed as 0,
        // and the wide message as plain text in quotes.
        selftest::LogCapture capture("ZERB.Core.PacketFactory");
        PacketPtr(binary.factory->createRequestPacket(7, echo, nullptr));
        PacketPtr(binary.factory->createResponsePacket(5));
        binary.factory->sendErrorPacket(2, -1, L"gone");
        binary.factory->retrieveCompletionHandler(2);
        const auto lines = capture.lines();
        CPPUNIT_ASSERT_EQUAL(size_t(4), lines.size());
        CPPUNIT_ASSERT_EQUAL(std::string("createRequestPacket(7, 'echo', 0 )"), lines[0].message);
        CPPUNIT_ASSERT_EQUAL(std::string("createResponsePacket(5 )"), lines[1].message);
        CPPUNIT_ASSERT_EQUAL(std::string("sendErrorPacket(2, -1, 'gone' )"), lines[2].message);
        CPPUNIT_ASSERT_EQUAL(std::string("retrieveCompletionHandler(2 )"), lines[3].message);
        for (const auto& line : lines)
            CPPUNIT_ASSERT_EQUAL(log4cxx::Level::getTrace()->toInt(), line.level);
    }
};

SELFTEST_SUITE(PacketFactoryTest);
