// Dispatch of one call to a generated skeleton, by name and by id, one-way and two-way, as the
// packet handler gives it out and a thread with a turn runs it, over packets that keep their fields
// under their JSON member paths.
#include "DispatchTestSupport.h"
#include "FakeCore.h"
#include "PacketRoadSupport.h"

#include "Common/SmartPtr.h"
#include "ZERB/core/DispatchInfoHack.h"
#include "ZERB/core/DispatchQueue.h"
#include "ZERB/core/ObjectRegistry.h"
#include "ZERB/core/PacketFactory.h"
#include "ZERB/core/PacketHandler.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <map>
#include <string>
#include <utility>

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
        ZERB::PacketHandler handler(core.get(), registry.get());
        ZERB::DispatchQueue queue;
        queue.setTurns(1);

        struct Case
        {
            const char* what;
            int objectId;
            ZERB::MethodInfo method;
            bool byName;
            bool twoWay;
            std::map<std::string, std::string> answer; // the fields to find in the answer; none for no answer
            std::string logged;                        // a line the dispatcher logs at DEBUG, if anything
        };
        const std::map<std::string, std::string> result = {{"Dispatch.type", "82"}, {"returnValue", "hi"}};
        const std::map<std::string, std::string> methodMissing = {{"Dispatch.type", "69"},
                                                                  {"Dispatch.error.errorCode", "-1"},
                                                                  {"Dispatch.error.errorMsg", "method does not exist"}};
        const std::map<std::string, std::string> objectMissing = {
            {"Dispatch.type", "69"},
            {"Dispatch.error.errorCode", "-1"},
            {"Dispatch.error.errorMsg", "object no longer exists"}};
        const std::string missingObject =
            "unable to retrieve skeleton associated with objectId=" + std::to_string(id + 1);
        const std::string answered = ", notifying other end with null-pointer exception";
        const Case cases[] = {
            {"by name", id, {2, "echo"}, true, true, result, ""},
            {"by name, unknown name",
             id,
             {2, "ech0"},
             true,
             true,
             methodMissing,
             "unable to retrieve methodId associated with 'ech0', notifying other end with null-pointer exception"},
            // A peer's name reaches the log line escaped.
            {"by name, one-way, unknown name",
             id,
             {2, "ech\n0"},
             true,
             false,
             {},
             "unable to retrieve methodId associated with 'ech\\x0a0', discarding packet"},
            {"by id", id, {2, "echo"}, false, true, result, ""},
            {"by id, unknown id", id, {42, "echo"}, false, true, methodMissing, "unable to dispatch methodId=42 of "},
            {"object missing", id + 1, {2, "echo"}, true, true, objectMissing, missingObject + answered},
            {"object missing, by id", id + 1, {2, "echo"}, false, true, objectMissing, missingObject + answered},
            {"object missing, one-way", id + 1, {2, "echo"}, false, false, {}, missingObject + ", discarding packet"},
        };
        for (const Case& c : cases)
        {
            selftest::LogCapture capture("ZERB.Core.DirectDispatch", log4cxx::Level::getDebug());
            SmartPtr<dispatchtest::KeepingConnection> connection(new dispatchtest::KeepingConnection());
            SmartPtr<ZERB::PacketFactory> factory(
                new ZERB::PacketFactory(core.get(), connection.get(), new dispatchtest::NamedFieldProtocol()));
            ZERB::DispatchInfoHack header;
            if (c.byName)
            {
                header.type =
                    c.twoWay ? ZERB::DispatchInfoHack::typeInvokeByName : ZERB::DispatchInfoHack::typeNotifyByName;
                (c.twoWay ? header.invokeSA.objectId : header.notifySA.objectId) = c.objectId;
                (c.twoWay ? header.invokeSA.methodName : header.notifySA.methodName) = c.method.name;
                header.invokeSA.completionHandlerId = 9;
            }
            else
            {
                header.type = c.twoWay ? ZERB::DispatchInfoHack::typeInvoke : ZERB::DispatchInfoHack::typeNotify;
                (c.twoWay ? header.invoke.objectId : header.notify.objectId) = c.objectId;
                (c.twoWay ? header.invoke.methodId : header.notify.methodId) = c.method.id;
                header.invoke.completionHandlerId = 9;
            }
            NamedFieldPacket* packet = new NamedFieldPacket();
            ZERB::PacketPtr owned(packet);
            header.insertHeader(*packet);
            packet->enterScope(zerbtest::TestEchoIds::Method::echo::InArg::Names);
            packet->insertString(0, std::wstring(L"hi"));
            packet->leaveScope();

            ZERB::PacketQueueElement call;
            CPPUNIT_ASSERT_MESSAGE(c.what, handler.handle(std::move(owned), factory.get(), call));
            CPPUNIT_ASSERT_MESSAGE(c.what, queue.push(call));
            handler.runCalls(queue);

            if (!c.logged.empty())
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, size_t(1), capture.count(log4cxx::Level::getDebug(), c.logged));
            if (c.answer.empty())
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, size_t(0), connection->enqueued.size());
                continue;
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, size_t(1), connection->enqueued.size());
            auto& answer = static_cast<NamedFieldPacket&>(*connection->enqueued[0]);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(
                c.what, std::string("9"),
                answer.fields[c.answer.at("Dispatch.type") == "82" ? "Dispatch.result.completionHandlerId"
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
