// The remote model protocol between two packet roads on 127.0.0.1 in the binary encoding: every
// method of every interface, interface results as stubs on the answer's connection, time-outs and
// closed connections.
#include "PacketRoadSupport.h"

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

const int kMaxMethods = 64;

// Calls every method through the loopback and directly; one-way calls are awaited on the server.
template <typename Interface, typename Recorder>
int roundTrip(roadtest::LoopbackPair& pair)
{
    const SmartPtr<Recorder> direct(new Recorder());
    const SmartPtr<Recorder> served(new Recorder());
    pair.server.registry->Register(served.get(), __FILE__, __LINE__);
    const SmartPtr<Interface> stub(
        Interface::narrow(SmartPtr<ZERB::IRemoteObject>(pair.remoteTo(served->getLocalObjectId()))));
    int id = 0;
    for (; id < kMaxMethods; ++id)
    {
        const std::string expected = callSample(static_cast<Interface&>(*direct), id);
        if (expected == "?")
            break;
        const std::string where = std::string(direct->getActivateLogName()) + " method " + std::to_string(id);
        CPPUNIT_ASSERT_EQUAL_MESSAGE(where, expected, callSample(*stub, id));
        const auto calls = direct->calls();
        CPPUNIT_ASSERT_MESSAGE(where, roadtest::waitUntil([&] { return served->calls().size() == calls.size(); }));
        CPPUNIT_ASSERT_MESSAGE(where, calls == served->calls());
    }
    pair.server.registry->Unregister(served.get());
    return id;
}

// Answers getData with a fixed data object, or null, and waits in getCardinality until released.
class DataSession : public RAPI::SessionRecorder
{
public:
    RAPI::IData* getData(std::string& name, int& type, RAPI::Status& status) override
    {
        const bool none = name == "none";
        RAPI::SessionRecorder::getData(name, type, status);
        return none ? nullptr : data.get();
    }
    SmartPtr<RAPI::DataRecorder> data{new RAPI::DataRecorder()};
};

class SlowData : public RAPI::DataRecorder
{
public:
    int getCardinality(RAPI::Status& status) override
    {
        entered = true;
        for (int i = 0; i < 500 && !released; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return RAPI::DataRecorder::getCardinality(status);
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
};

class RapiLoopbackTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(RapiLoopbackTest);
    CPPUNIT_TEST(testEveryMethodRoundTrips);
    CPPUNIT_TEST(testInterfaceResults);
    CPPUNIT_TEST(testTimeOutLeavesInOutValues);
    CPPUNIT_TEST(testClosedConnectionAbandonsCalls);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override { m_pair.reset(new roadtest::LoopbackPair()); }
    void tearDown() override { m_pair.reset(); }

    void testEveryMethodRoundTrips()
    {
        roadtest::LoopbackPair& pair = *m_pair;
        const struct
        {
            int (*run)(roadtest::LoopbackPair&);
            int methods;
        } cases[] = {
            {roundTrip<RAPI::IServer, RAPI::ServerRecorder>, 3},
            {roundTrip<RAPI::ISession, RAPI::SessionRecorder>, 9},
            {roundTrip<RAPI::ISessionCallback, RAPI::SessionCallbackRecorder>, 4},
            {roundTrip<RAPI::IElementSpace, RAPI::ElementSpaceRecorder>, 4},
            {roundTrip<RAPI::IElementSpaceCallBack, RAPI::ElementSpaceCallBackRecorder>, 4},
            {roundTrip<RAPI::IProcedure, RAPI::ProcedureRecorder>, 7},
            {roundTrip<RAPI::IProcedureCallBack, RAPI::ProcedureCallBackRecorder>, 4},
            {roundTrip<RAPI::IData, RAPI::DataRecorder>, 21},
            {roundTrip<RAPI::IDataCallBack, RAPI::DataCallBackRecorder>, 4},
            {roundTrip<RAPI::IIterator, RAPI::IteratorRecorder>, 6},
            {roundTrip<RAPI::IIteratorCallBack, RAPI::IteratorCallBackRecorder>, 6},
        };
        for (const auto& c : cases)
            CPPUNIT_ASSERT_EQUAL(c.methods, c.run(pair));
    }

    void testInterfaceResults()
    {
        const SmartPtr<DataSession> session(new DataSession());
        m_pair->server.registry->Register(session.get(), __FILE__, __LINE__);
        m_pair->server.registry->Register(session->data.get(), __FILE__, __LINE__);
        const SmartPtr<RAPI::ISession> stub(RAPI::ISession::narrow(
            SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(session->getLocalObjectId()))));
        std::string name = "x";
        int type = 0;
        RAPI::Status status;
        RAPI::IData* raw = stub->getData(name, type, status);
        CPPUNIT_ASSERT(raw != nullptr);
        CPPUNIT_ASSERT_EQUAL(1, raw->addRef()); // a stub with count 0
        const SmartPtr<RAPI::IData> data(raw);
        raw->releaseRef();
        CPPUNIT_ASSERT_EQUAL(session->data->getLocalObjectId(), data->getLocalObjectId());
        auto* dataStub = dynamic_cast<RAPI::DataStub*>(data.get());
        CPPUNIT_ASSERT(dataStub != nullptr);
        CPPUNIT_ASSERT(dataStub->getRemoteObject()->getConnection() == m_pair->clientConnection().get());
        CPPUNIT_ASSERT(data->getVersion() == RAPI::IData::VersionString);

        name = "none";
        CPPUNIT_ASSERT(stub->getData(name, type, status) == nullptr);

        m_pair->server.registry->Unregister(session->data.get());
        m_pair->server.registry->Unregister(session.get());
    }

    void testTimeOutLeavesInOutValues()
    {
        m_pair->client.core->config().setInvocationTimeout(200);
        const SmartPtr<SlowData> data(new SlowData());
        m_pair->server.registry->Register(data.get(), __FILE__, __LINE__);
        const SmartPtr<RAPI::IData> stub(
            RAPI::IData::narrow(SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(data->getLocalObjectId()))));
        RAPI::Status status;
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
        data->released = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the late answer arrives and is dropped
        CPPUNIT_ASSERT_EQUAL(77, status.flags);
        m_pair->server.registry->Unregister(data.get());
    }

    void testClosedConnectionAbandonsCalls()
    {
        const SmartPtr<SlowData> data(new SlowData());
        m_pair->server.registry->Register(data.get(), __FILE__, __LINE__);
        const SmartPtr<RAPI::IData> stub(
            RAPI::IData::narrow(SmartPtr<ZERB::IRemoteObject>(m_pair->remoteTo(data->getLocalObjectId()))));
        std::string failure;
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
        CPPUNIT_ASSERT(roadtest::waitUntil([&] { return data->entered.load(); }));
        m_pair->clientConnection()->close(false);
        caller.join();
        data->released = true;
        CPPUNIT_ASSERT_EQUAL(std::string("abandoned"), failure);
        // A one-way call to the vanished peer returns normally.
        stub->getSetData(1);
        m_pair->server.registry->Unregister(data.get());
    }

private:
    std::unique_ptr<roadtest::LoopbackPair> m_pair;
};

CPPUNIT_TEST_SUITE_REGISTRATION(RapiLoopbackTest);

} // namespace

int main()
{
    log4cxx::LogManager::getRootLogger()->setLevel(log4cxx::Level::getOff());
    CppUnit::TextUi::TestRunner runner;
    runner.addTest(RapiLoopbackTest::suite());
    return runner.run() ? 0 : 1;
}
