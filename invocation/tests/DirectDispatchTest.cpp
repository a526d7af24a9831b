// Dispatch of one call to a generated skeleton, by name and by id, over packets that keep their
// fields under their JSON member paths.
#include "DispatchTestSupport.h"
#include "FakeCore.h"
#include "PacketRoadSupport.h"

#include "Common/SmartPtr.h"
#include "ZERB/core/DirectDispatch.h"
#include "ZERB/core/DispatchInfoHack.h"
#include "ZERB/core/ObjectRegistry.h"
#include "ZERB/core/PacketFactory.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using Common::SmartPtr;
using dispatchtest::NamedFieldPacket;

class DirectDispatchTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(DirectDispatchTest);
    CPPUNIT_TEST(testCallsAreAnsweredWithResultsOrTheRightError);
    CPPUNIT_TEST_SUITE_END();

public:
    void testCallsAreAnsweredWithResultsOrTheRightError()
    {
        SmartPtr<zerbtest::FakeCore> core(new zerbtest::FakeCore());
        SmartPtr<ZERB::ObjectRegistry> registry(new ZERB::ObjectRegistry(core.get()));
        SmartPtr<roadtest::EchoServant> servant(new roadtest::EchoServant());
        registry->Register(servant.get(), __FILE__, __LINE__);
        const int id = servant->getLocalObjectId();
        ZERB::DirectDispatch dispatch(core.get(), registry.get());

        struct Case
        {
            const char* what;
            int objectId;
            ZERB::MethodInfo method;
            bool byName;
            std::map<std::string, std::string> answer; // the fields to find in the answer
        };
        const Case cases[] = {
            {"by name", id, {2, "echo"}, true, {{"Dispatch.type", "82"}, {"returnValue", "hi"}}},
            {"by name, unknown name", id, {2, "ech0"}, true,
             {{"Dispatch.type", "69"}, {"Dispatch.error.errorCode", "-1"}, {"Dispatch.error.errorMsg", "method does not exist"}}},
            {"by id", id, {2, "echo"}, false, {{"Dispatch.type", "82"}, {"returnValue", "hi"}}},
            {"by id, unknown id", id, {42, "echo"}, false,
             {{"Dispatch.type", "69"}, {"Dispatch.error.errorCode", "-1"}, {"Dispatch.error.errorMsg", "method does not exist"}}},
            {"object missing", id + 1, {2, "echo"}, true,
             {{"Dispatch.type", "69"}, {"Dispatch.error.errorCode", "-1"}, {"Dispatch.error.errorMsg", "object no longer exists"}}},
        };
        for (const Case& c : cases)
        {
            SmartPtr<dispatchtest::KeepingConnection> connection(new dispatchtest::KeepingConnection());
            SmartPtr<ZERB::PacketFactory> factory(
                new ZERB::PacketFactory(core.get(), connection.get(), new dispatchtest::NamedFieldProtocol()));
            ZERB::DispatchInfoHack header;
            if (c.byName)
            {
                header.type = ZERB::DispatchInfoHack::typeInvokeByName;
                header.invokeSA.objectId = c.objectId;
                header.invokeSA.methodName = c.method.name;
                header.invokeSA.completionHandlerId = 9;
            }
            else
            {
                header.type = ZERB::DispatchInfoHack::typeInvoke;
                header.invoke.objectId = c.objectId;
                header.invoke.methodId = c.method.id;
                header.invoke.completionHandlerId = 9;
            }
            NamedFieldPacket* call = new NamedFieldPacket();
            ZERB::PacketPtr owned(call);
            header.insertHeader(*call);
            call->enterScope(zerbtest::TestEchoIds::Method::echo::InArg::Names);
            call->insertString(0, std::wstring(L"hi"));
            call->leaveScope();

            dispatch.dispatch(std::move(owned), factory.get(), header);

            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, size_t(1), connection->enqueued.size());
            auto& answer = static_cast<NamedFieldPacket&>(*connection->enqueued[0]);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, std::string("9"),
                                         answer.fields[c.answer.at("Dispatch.type") == "82"
                                                           ? "Dispatch.result.completionHandlerId"
                                                           : "Dispatch.error.completionHandlerId"]);
            for (const auto& field : c.answer)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(c.what) + ": " + field.first, field.second,
                                             answer.fields[field.first]);
            connection->enqueued.clear();
        }
        registry->Unregister(servant.get());
        CPPUNIT_ASSERT_EQUAL(0, NamedFieldPacket::live().load());
    }
};

SELFTEST_SUITE(DirectDispatchTest);
