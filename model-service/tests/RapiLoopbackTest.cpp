// The remote model protocol between two packet roads on 127.0.0.1, in the binary and the JSON
// encoding: every method of every interface, interface results as stubs on the answer's connection,
// time-outs and closed connections.
#include "PacketRoadSupport.h"
#include "RapiInterfaces.h"

#include "BinaryEncoding/PacketProtocol.h"
#include "JsonEncoding/PacketProtocol.h"
#include "RAPI/Value.h"
#include "ZERB/ICompletionHandler.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IRemoteRequest.h"
#include "ZERB/InvalidUseException.h"

#include "Common/SmartPtr.h"
#include "RAPI/rapiRecorder.h"
#include "RAPI/rapiStub.h"
#include "ZERB/RemoteException.h"
#include "ZERB/TimeOutException.h"

#include <cppunit/extensions/HelperMacros.h>
#include <cppunit/ui/text/TestRunner.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

using Common::SmartPtr;

namespace {

// Calls every method through the loopback and directly; one-way calls are awaited on the server.
template <typename Interface, typename Recorder>
int roundTrip(roadtest::LoopbackPair& pair)
{
    // This recorder is called in process and stays unregistered; its answers and its log are the
    // reference for what the served one must show.
    const SmartPtr<Recorder> direct(new Recorder());
    const SmartPtr<Recorder> served(new Recorder());
    // Registered before its id is read, since remoteTo addresses the servant by that id.
    pair.server.registry->Register(served.get(), __FILE__, __LINE__);
    const SmartPtr<Interface> stub(
        Interface::narrow(SmartPtr<ZERB::IRemoteObject>(pair.remoteTo(served->getLocalObjectId()))));
    // callEveryMethod compares the answers itself; the lambda adds the comparison of the two
    // recorders' logs after each method.
    const int methods = rapitest::callEveryMethod<Interface>(*direct, *stub, [&](const std::string& where, int) {
        const auto calls = direct->calls();
        // A one-way call returns before the servant has logged it, so the logs are compared once
        // they are equally long. If the call does not arrive, waitUntil gives false and the
        // message names the method.
        CPPUNIT_ASSERT_MESSAGE(where, roadtest::waitUntil([&] { return served->calls().size() == calls.size(); }));
        // The whole logs are compared, not just the last entry, so a call that is doubled,
        // reordered or carries other arguments fails here too.
        CPPUNIT_ASSERT_MESSAGE(where, calls == served->calls());
    });
    pair.server.registry->Unregister(served.get());
    return methods;
}

// Visitor for forEveryInterface. It holds the pair by reference, so all interfaces are walked over
// one pair, one after the other, and the pair must outlive the visitor.
struct EveryMethod
{
    template <typename Interface, typename Recorder>
    void check(int methods)
    {
        // The walk ends where the samples end, so a table entry of 7 against samples for 6 methods
        // fails as 7 against 6. The extra parentheses keep the comma between the template
        // arguments from splitting the macro's arguments.
        CPPUNIT_ASSERT_EQUAL(methods, (roundTrip<Interface, Recorder>(pair)));
    }
    roadtest::LoopbackPair& pair;
};

// Answers getData with a fixed data object, or null, and waits in getCardinality until released.
class DataSession : public RAPI::SessionRecorder
{
public:
    // The recorder still logs the call, but its own result is discarded. The pointer handed out is
    // not a new reference; the object belongs to the member data.
    RAPI::IData* getData(std::string& name, int& type, RAPI::Status& status) override
    {
        // Decided before the recorder runs, because name is passed on by reference and may hold
        // another text afterwards.
        const bool none = name == "none";
        RAPI::SessionRecorder::getData(name, type, status);
        return none ? nullptr : data.get();
    }
    // The session's own reference keeps the object alive for as long as the session lives,
    // whatever happens to the pointers getData returns.
    SmartPtr<RAPI::DataRecorder> data{new RAPI::DataRecorder()};
};

// A servant whose answer the test can hold back. The flags are atomic because the test's thread
// and the thread serving the call both use them.
class SlowData : public RAPI::DataRecorder
{
public:
    int getCardinality(RAPI::Status& status) override
    {
        // Set before the wait, so a test that sees it knows the request has arrived and its answer
        // is still outstanding.
        entered = true;
        // At most 500 steps of 10 ms, about 5 seconds, so a test that fails before setting
        // released does not block the serving thread for good.
        for (int i = 0; i < 500 && !released; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return RAPI::DataRecorder::getCardinality(status);
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
};

// Notes whether an answer came and how many fields it held at the top level.
class CountingHandler : public ZERB::ICompletionHandler
{
public:
    void complete(ZERB::IPacketExtractor& results) override
    {
        // Set on any answer, even an empty one; the scope is then entered and left without reading
        // a field.
        completed = true;
        static char const* none[] = {""};
        results.enterScope(none);
        results.leaveScope();
    }
    bool completed = false;
};

// Each test runs on a pair of its own, built from the encoding that protocol() names. A derived
// fixture that overrides protocol() repeats the same tests in another encoding.
class RapiLoopbackTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(RapiLoopbackTest);
    CPPUNIT_TEST(testEveryMethodRoundTrips);
    CPPUNIT_TEST(testInterfaceResults);
    CPPUNIT_TEST(testBinaryForms);
    CPPUNIT_TEST(testWrongKindOfCallIsIgnored);
    CPPUNIT_TEST(testCallbackArguments);
    CPPUNIT_TEST(testTimeOutLeavesInOutValues);
    CPPUNIT_TEST(testClosedConnectionAbandonsCalls);
    CPPUNIT_TEST_SUITE_END();

public:
    // protocol() is virtual and is called here rather than in a constructor, where the override of
    // a derived fixture would not yet be reached.
    void setUp() override { m_pair.reset(new roadtest::LoopbackPair(protocol())); }
    void tearDown() override { m_pair.reset(); }

    void testEveryMethodRoundTrips() { rapitest::forEveryInterface(EveryMethod{*m_pair}); }

    // An interface result crosses the connection as a reference: the client must get a stub with
    // the servant's id, bound to the connection the answer came on, and a null result must stay
    // null.
    void testInterfaceResults()
    {
        const SmartPtr<DataSession> session(new DataSession());
        m_pair->server.registry->Register(session.get(), __FILE__, __LINE__);
        // The answer refers to the data object by its id, so this object is registered as well as
        // the session.
        m_pair->server.registry->Register(session->data.get(), __FILE__, __LINE__);
        const SmartPtr<RAPI::ISession> stub(
            RAPI::ISession::narrow(SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(session->getLocalObjectId()))));
        std::string name = "x";
        int type = 0;
        RAPI::Status status;
        RAPI::IData* raw = stub->getData(name, type, status);
        CPPUNIT_ASSERT(raw != nullptr);
        CPPUNIT_ASSERT_EQUAL(int32_t(0), raw->getRefCnt()); // a stub with count 0
        // The stub arrives with count 0, so this SmartPtr takes the first reference and becomes
        // its owner.
        const SmartPtr<RAPI::IData> data(raw);
        CPPUNIT_ASSERT_EQUAL(session->data->getLocalObjectId(), data->getLocalObjectId());
        // Both sides live in one process, so the cast proves that the client got a stub and not
        // the servant's own address.
        auto* dataStub = dynamic_cast<RAPI::DataStub*>(data.get());
        CPPUNIT_ASSERT(dataStub != nullptr);
        // Calls on the result go over the connection that delivered it; no second connection is
        // opened for them.
        CPPUNIT_ASSERT(dataStub->getRemoteObject()->getConnection() == m_pair->clientConnection().get());
        // A call through the new stub shows that it can be used and is not just correctly
        // labelled.
        CPPUNIT_ASSERT(data->getVersion() == RAPI::IData::VersionString);

        // Set anew because name is an in-out argument and the first call may have changed it.
        name = "none";
        CPPUNIT_ASSERT(stub->getData(name, type, status) == nullptr);

        m_pair->server.registry->Unregister(session->data.get());
        m_pair->server.registry->Unregister(session.get());
    }

    void testBinaryForms()
    {
        const SmartPtr<ZERB::IPacketProtocol> protocol(BinaryEncoding::createPacketProtocol(nullptr, 256, "UTF8"));
        std::vector<unsigned char> bytes;
        // A double has type code 1 and writes its code and dval: 4 bytes for the int and 8 for the
        // double make the 12 expected below. The unused ival and sval take no room.
        const RAPI::Value value(1.5);
        protocol->storeRecord(&value, bytes);
        CPPUNIT_ASSERT_EQUAL(size_t(12), bytes.size());
        // Starts as a string, code 5. Loading replaces type and dval and leaves sval alone, and
        // since comparison looks at the member the code selects, back equals value although their
        // sval differ.
        RAPI::Value back("kept");
        protocol->loadRecord(&back, bytes);
        CPPUNIT_ASSERT(back == value);
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), back.sval);

        // A status whose message count claims 2^40 on a short packet is refused, costing only what came.
        RAPI::Status status;
        status.flags = 1;
        // One message makes the stored count 1, which is the value the search below looks for.
        status.messages.resize(1);
        status.messages[0].message = "m";
        protocol->storeRecord(&status, bytes);
        RAPI::Status huge;
        std::vector<unsigned char> lying = bytes;
        bool patched = false;
        // Slides an eight-byte window over the packet and reads it in both byte orders, so the
        // test need not know where the count lies or how it is stored. The first match is patched
        // and ends the search.
        for (size_t i = 0; i + 8 <= lying.size() && !patched; ++i)
        {
            unsigned long count = 0;
            for (int b = 0; b < 8; ++b)
                count |= static_cast<unsigned long>(lying[i + b]) << (8 * b);
            unsigned long countBigEndian = 0;
            for (int b = 0; b < 8; ++b)
                countBigEndian = (countBigEndian << 8) | lying[i + b];
            if (count == 1 || countBigEndian == 1)
            {
                for (int b = 0; b < 8; ++b)
                    lying[i + b] = 0;
                // In little-endian order byte 5 weighs 2^(8*5); in big-endian order byte 2 weighs
                // 2^(8*(7-2)). Both give 2^40.
                lying[i + (count == 1 ? 5 : 2)] = 1; // 2^40 in either byte order
                patched = true;
            }
        }
        CPPUNIT_ASSERT(patched);
        // The packet ends long before 2^40 messages, so reading runs out of bytes and must throw
        // instead of returning a shortened status.
        CPPUNIT_ASSERT_THROW(protocol->loadRecord(&huge, lying), std::exception);
        // The small capacity shows that the vector grew with the messages read and was not
        // reserved from the count.
        CPPUNIT_ASSERT(huge.messages.capacity() < 64);
    }

    // Whether a call is two-way is fixed by the interface, not by the sender. Both mismatches are
    // sent with hand-made requests, since a stub would send the right kind.
    void testWrongKindOfCallIsIgnored()
    {
        const SmartPtr<RAPI::ProcedureRecorder> procedure(new RAPI::ProcedureRecorder());
        const SmartPtr<RAPI::ServerRecorder> server(new RAPI::ServerRecorder());
        m_pair->server.registry->Register(procedure.get(), __FILE__, __LINE__);
        m_pair->server.registry->Register(server.get(), __FILE__, __LINE__);

        // "run" asked for as a two-way call is answered with an empty result.
        const SmartPtr<ZERB::IRemoteObject> toProcedure(m_pair->remoteTo(procedure->getLocalObjectId()));
        CountingHandler handler;
        {
            // Passing a handler makes this a two-way request; the null handler further down makes
            // that one one-way.
            const SmartPtr<ZERB::IRemoteRequest> request(
                toProcedure->createRequest(RAPI::ProcedureIds::Method::Info::run, &handler, 0));
            // Insert calls name a field by its position in this table, so 0 is requestNr. The
            // arguments field is left out.
            static char const* names[] = {"requestNr", "arguments", ""};
            request->getPacketInserter().enterScope(names);
            request->getPacketInserter().insertInt(0, 5);
            request->getPacketInserter().leaveScope();
            request->execute();
        }
        // Read straight after execute, so the test relies on a two-way execute returning with its
        // answer already delivered.
        CPPUNIT_ASSERT(handler.completed);

        // "createSession" sent one-way is dropped.
        const SmartPtr<ZERB::IRemoteObject> toServer(m_pair->remoteTo(server->getLocalObjectId()));
        {
            const SmartPtr<ZERB::IRemoteRequest> request(
                toServer->createRequest(RAPI::ServerIds::Method::Info::createSession, nullptr, 0));
            static char const* names[] = {"apiVersion", "callback", "status", ""};
            // All three arguments are supplied, so the kind of call is the one thing that differs
            // from a proper createSession.
            request->getPacketInserter().enterScope(names);
            request->getPacketInserter().insertString(0, std::string("1"));
            request->getPacketInserter().insertInt(1, 0);
            request->getPacketInserter().insertRecord(2, RAPI::Status());
            request->getPacketInserter().leaveScope();
            request->execute();
        }
        // A two-way call after it on the same connection; one-way calls are not ordered with it, so wait a little.
        const SmartPtr<RAPI::IServer> serverStub(RAPI::IServer::narrow(toServer.get()));
        // This answer proves that the connection still works after both mismatched calls.
        CPPUNIT_ASSERT(serverStub->getVersion() == RAPI::IServer::VersionString);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        CPPUNIT_ASSERT(procedure->calls().empty());
        CPPUNIT_ASSERT(server->calls().empty());
        m_pair->server.registry->Unregister(procedure.get());
        m_pair->server.registry->Unregister(server.get());
    }

    // A callback argument travels as an object id, so it needs an activated object on the caller's
    // side; the servant must then see that same id.
    void testCallbackArguments()
    {
        const SmartPtr<RAPI::ServerRecorder> server(new RAPI::ServerRecorder());
        m_pair->server.registry->Register(server.get(), __FILE__, __LINE__);
        const SmartPtr<RAPI::IServer> stub(
            RAPI::IServer::narrow(SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(server->getLocalObjectId()))));
        const SmartPtr<RAPI::SessionCallbackRecorder> callback(new RAPI::SessionCallbackRecorder());
        RAPI::Status status;

        // Never activated: refused before anything is sent.
        CPPUNIT_ASSERT_THROW(stub->createSession("1", callback.get(), status), ZERB::InvalidUseException);

        // Registered with the client's registry, not the server's, because the callback lives on
        // the calling side. From here on the same call is accepted.
        m_pair->client.registry->Register(callback.get(), __FILE__, __LINE__);
        CPPUNIT_ASSERT(stub->createSession("1", callback.get(), status) == nullptr);
        const auto calls = server->calls();
        // Exactly one call also proves that the refused attempt did not reach the servant.
        CPPUNIT_ASSERT_EQUAL(size_t(1), calls.size());
        // The log writes an object as @ and its id. The comma belongs to the search text so that
        // id 1 does not match a logged @12.
        CPPUNIT_ASSERT(calls[0].find("callback=@" + std::to_string(callback->getLocalObjectId()) + ",") !=
                       std::string::npos);
        m_pair->client.registry->Unregister(callback.get());
        m_pair->server.registry->Unregister(server.get());
    }

    void testTimeOutLeavesInOutValues()
    {
        // Must be set before the call and stay well below the 5 seconds for which SlowData can
        // hold its answer.
        m_pair->client.core->config().setInvocationTimeout(200);
        const SmartPtr<SlowData> data(new SlowData());
        m_pair->server.registry->Register(data.get(), __FILE__, __LINE__);
        const SmartPtr<RAPI::IData> stub(
            RAPI::IData::narrow(SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(data->getLocalObjectId()))));
        RAPI::Status status;
        // A marker value: if any part of an answer were copied into the caller's status, the last
        // check would see another number.
        status.flags = 77;
        try
        {
            stub->getCardinality(status);
            CPPUNIT_FAIL("no time-out");
        }
        catch (const ZERB::TimeOutException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("invocation request timed out"), std::string(e.what()));
        }
        // Lets the servant finish, so that its answer really arrives after the caller has given
        // up. The status variable is still in scope and would show a late write.
        data->released = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the late answer arrives and is dropped
        CPPUNIT_ASSERT_EQUAL(77, status.flags);
        m_pair->server.registry->Unregister(data.get());
    }

    // Closing the connection must wake a caller that is waiting for an answer, with a
    // RemoteException, rather than leave it until a time-out.
    void testClosedConnectionAbandonsCalls()
    {
        const SmartPtr<SlowData> data(new SlowData());
        m_pair->server.registry->Register(data.get(), __FILE__, __LINE__);
        const SmartPtr<RAPI::IData> stub(
            RAPI::IData::narrow(SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(data->getLocalObjectId()))));
        std::string failure;
        // The call blocks, so it runs on its own thread while this one closes the connection under
        // it.
        std::thread caller([&] {
            RAPI::Status status;
            try
            {
                stub->getCardinality(status);
            }
            catch (const ZERB::RemoteException& e)
            {
                failure = e.what();
            }
        });
        // Without this wait the close could come before the request was sent, and the test would
        // check a different case.
        CPPUNIT_ASSERT(roadtest::waitUntil([&] { return data->entered.load(); }));
        m_pair->clientConnection()->close(false);
        // failure is a plain string written by the other thread; the join makes it ready to be
        // read here.
        caller.join();
        // Released after the join, so the caller cannot have been woken by an ordinary answer.
        data->released = true;
        CPPUNIT_ASSERT_EQUAL(std::string("abandoned"), failure);
        // A one-way call to the vanished peer returns normally.
        stub->getSetData(1);
        m_pair->server.registry->Unregister(data.get());
    }

protected:
    // Both sides' encoding: "binary" unless a maker is given.
    virtual roadtest::ProtocolMaker protocol() const { return roadtest::ProtocolMaker(); }

private:
    std::unique_ptr<roadtest::LoopbackPair> m_pair;
};

// The same calls in the JSON encoding.
class RapiJsonLoopbackTest : public RapiLoopbackTest
{
    // Takes over the base fixture's tests, so a test added there runs in JSON too without being
    // listed here.
    CPPUNIT_TEST_SUB_SUITE(RapiJsonLoopbackTest, RapiLoopbackTest);
    CPPUNIT_TEST_SUITE_END();

protected:
    roadtest::ProtocolMaker protocol() const override
    {
        // The core comes from the caller of the maker, so the one lambda serves both sides of the
        // pair.
        return [](ZERB::ICore* core) { return JsonEncoding::createPacketProtocol(core, "UTF8"); };
    }
};

} // namespace

int main()
{
    // Several tests provoke time-outs, refusals and broken connections; with logging off the
    // output holds the test results alone.
    log4cxx::LogManager::getRootLogger()->setLevel(log4cxx::Level::getOff());
    CppUnit::TextUi::TestRunner runner;
    runner.addTest(RapiLoopbackTest::suite());
    runner.addTest(RapiJsonLoopbackTest::suite());
    // The exit code is 0 when both suites pass, so a build script can act on it.
    return runner.run() ? 0 : 1;
}
