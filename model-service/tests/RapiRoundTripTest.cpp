// Every method of the remote model protocol through its stub, skeleton and completion handler:
// a call through the stub must reach the servant and come back exactly as a direct call does.
#include "EngineSuites.h"
#include "RapiInterfaces.h"

#include "Common/SmartPtr.h"
#include "RAPI/rapiRecorder.h"
#include "RAPI/rapiStub.h"
#include "ZERB/InvalidUseException.h"
#include "selftest/SuiteRegistry.h"
#include "zidltest/DirectRemote.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>

using Common::SmartPtr;

namespace {

// Calls every method of the interface directly on one recorder and through a stub on another;
// the recorders must see the same calls and the callers the same answers. Returns the methods.
template <typename Interface, typename Recorder>
int roundTrip()
{
    // Reference recorder, called without a stub; callEveryMethod gives it and the served one the
    // same samples.
    const SmartPtr<Recorder> direct(new Recorder());
    const SmartPtr<Recorder> served(new Recorder());
    // Carries the stub's requests straight to the served recorder within the process. The id 42 is
    // arbitrary and must come back from the stub.
    const SmartPtr<zidltest::DirectRemote> remote(new zidltest::DirectRemote(served.get(), 42));
    const SmartPtr<Interface> stub(Interface::narrow(remote.get()));
    CPPUNIT_ASSERT_EQUAL(42, stub->getLocalObjectId());
    return rapitest::callEveryMethod<Interface>(*direct, *stub, [&](const std::string& where, int id) {
        // No waiting is needed here, even for one-way calls, because DirectRemote has run the
        // servant by the time the stub returns.
        CPPUNIT_ASSERT_MESSAGE(where, direct->calls() == served->calls());
        // Ids start at 0, so after method 4 five requests must have gone out. A stub that answered
        // by itself or sent twice would break the count.
        CPPUNIT_ASSERT_EQUAL_MESSAGE(where, id + 1, remote->executed());
    });
}

// Visitor for forEveryInterface; it needs no state, as each interface gets its own recorders and
// remote.
struct EveryMethod
{
    template <typename Interface, typename Recorder>
    void check(int methods)
    {
        // Compares the table's count with the number walked. The inner parentheses protect the
        // comma in the template arguments from the macro.
        CPPUNIT_ASSERT_EQUAL(methods, (roundTrip<Interface, Recorder>()));
    }
};

class RapiRoundTripTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(RapiRoundTripTest);
    CPPUNIT_TEST(testEveryMethodRoundTrips);
    CPPUNIT_TEST(testUnknownIdsAreIgnored);
    CPPUNIT_TEST(testNullTextIsRefusedBeforeSending);
    CPPUNIT_TEST_SUITE_END();

public:
    void testEveryMethodRoundTrips() { rapitest::forEveryInterface(EveryMethod()); }

    // Calls the skeleton directly, past the stub, with ids that do not fit the kind of call or do
    // not exist. Such calls must return quietly without touching the servant or either packet.
    void testUnknownIdsAreIgnored()
    {
        const SmartPtr<RAPI::ProcedureRecorder> procedure(new RAPI::ProcedureRecorder());
        const SmartPtr<RAPI::ServerRecorder> server(new RAPI::ServerRecorder());
        // Procedure has 7 methods, ids 0 to 6, and server 3, ids 0 to 2, so 7, -1 and 3 lie just
        // outside the range.
        const struct
        {
            ZERB::ISkeletonObject* servant;
            int id;
            bool twoWay;
        } cases[] = {
            {procedure.get(), 4, true},  // "run" is one-way
            {procedure.get(), 2, false}, // "initProcedure" is two-way
            {procedure.get(), 7, true},  {procedure.get(), -1, false},
            {server.get(), 2, false},    {server.get(), 3, true},
        };
        for (const auto& c : cases)
        {
            zidltest::FieldPacket in;
            // One field is offered on purpose: a skeleton that began to read arguments before
            // rejecting the id would consume it, and the size check below would fail.
            in.fields.emplace_back("requestNr", "5");
            zidltest::FieldPacket out;
            if (c.twoWay)
                c.servant->invokePacket(c.id, in, out);
            else
                c.servant->notifyPacket(c.id, in);
            CPPUNIT_ASSERT_EQUAL(size_t(1), in.fields.size()); // nothing read
            CPPUNIT_ASSERT(out.fields.empty() && out.scopes.empty());
        }
        CPPUNIT_ASSERT(procedure->calls().empty());
        CPPUNIT_ASSERT(server->calls().empty());
    }

    // Null is refused for text arguments but allowed for a callback, and the refusal comes from
    // the stub, before any request is executed.
    void testNullTextIsRefusedBeforeSending()
    {
        const SmartPtr<RAPI::ServerRecorder> server(new RAPI::ServerRecorder());
        const SmartPtr<zidltest::DirectRemote> remote(new zidltest::DirectRemote(server.get(), 3));
        const SmartPtr<RAPI::IServer> stub(RAPI::IServer::narrow(remote.get()));
        RAPI::Status status;
        CPPUNIT_ASSERT_THROW(stub->createSession(nullptr, nullptr, status), ZERB::InvalidUseException);

        const SmartPtr<RAPI::SessionRecorder> session(new RAPI::SessionRecorder());
        const SmartPtr<zidltest::DirectRemote> toSession(new zidltest::DirectRemote(session.get(), 4));
        const SmartPtr<RAPI::ISession> sessionStub(RAPI::ISession::narrow(toSession.get()));
        CPPUNIT_ASSERT_THROW(sessionStub->openProject(nullptr, RAPI::SessionOptions(), status),
                             ZERB::InvalidUseException);
        // The first null is the text that causes the refusal.
        CPPUNIT_ASSERT_THROW(sessionStub->getElementSpace(nullptr, nullptr, status), ZERB::InvalidUseException);
        // The sum is 0 only if neither remote carried a request, so all three refusals happened on
        // the caller's side.
        CPPUNIT_ASSERT_EQUAL(0, remote->executed() + toSession->executed());

        // An empty text is a text.
        CPPUNIT_ASSERT(stub->createSession("", nullptr, status) == nullptr);
        // The log tells the two apart: the empty text appears as a pair of quotes, the missing
        // callback as null.
        CPPUNIT_ASSERT_EQUAL(
            std::string("createSession(apiVersion=\"\", callback=null, status={flags=0, messages#=0})"),
            server->calls().at(0));
    }
};

} // namespace

// The suite runs under this name once the function has been called; defining the fixture alone
// does not register it.
void q7ifc::UnitTest::registerRapiRoundTripTest()
{
    selftest::registerSuite<RapiRoundTripTest>("RapiRoundTripTest");
}
