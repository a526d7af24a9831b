// Cores end to end on loopback: publishing, looking up and calling objects across cores, through a
// forwarding core and through a core's own listen service; the lifecycle and the facade's errors.
#include "CoreHolder.h"
#include "FailureText.h"
#include "PacketRoadSupport.h"
#include "StoreTestSupport.h"

#include "Common/SmartPtr.h"
#include "ZERB/IConnectionService.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/IObjectRegistrar.h"
#include "ZERB/IVersion.h"
#include "ZERB/InternalException.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/VersionMismatchException.h"
#include "ZERB/core/Config.h"
#include "internals/ObjectStoreStub.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/Threads.h"
#include "selftest/WaitUntil.h"
#include "zerbtest/TestEchoStub.h"

#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Common::SmartPtr;
using zerbtest::CoreHolder;
using zerbtest::failureText;

namespace {

// Activates the servant on the core and publishes it under name.
void publish(ZERB::ICore* core, roadtest::EchoServant* servant, const char* name)
{
    core->activate(servant, __FILE__, __LINE__);
    core->getObjectRegistrar()->registerObject(name, servant);
}

SmartPtr<zerbtest::ITestEcho> lookUpEcho(ZERB::ICore* core, const std::string& uri, const char* name)
{
    const SmartPtr<ZERB::IObjectRegister> registry(core->getRemoteObjectRegister(uri.c_str(), nullptr));
    return SmartPtr<zerbtest::ITestEcho>(registry->lookupSingleton<zerbtest::ITestEcho>(name));
}

// A record with number and text, stored by the core in encoding and loaded back from those bytes.
zerbtest::EchoPair storedAndLoaded(ZERB::ICore* core, int number, const std::wstring& text, const char* encoding)
{
    zerbtest::EchoPair pair;
    pair.number = number;
    pair.text = text;
    std::vector<unsigned char> bytes;
    core->storeRecord(&pair, bytes, encoding);
    zerbtest::EchoPair back;
    core->loadRecord(&back, bytes, encoding);
    return back;
}

// The test interface under another version, to look up an object of the wrong version.
class OtherVersionEcho : public zerbtest::TestEchoStub
{
public:
    static constexpr wchar_t const* VersionString = L"0000000000000000000000000000000000000000";
    explicit OtherVersionEcho(ZERB::IRemoteObject* remote) : zerbtest::TestEchoStub(remote) {}
    static OtherVersionEcho* narrow(ZERB::IRemoteObject* remote) { return new OtherVersionEcho(remote); }
};

// An echo servant whose version answer takes longer than a short invocation time-out.
class SlowVersionServant : public roadtest::EchoServant
{
public:
    std::wstring getVersion() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return EchoServant::getVersion();
    }
};

// A configuration that fails when the core asks which encodings it allows, after its threads run.
class FailingLateConfig : public ZERB::Config
{
public:
    bool isBinaryAllowed() const override { throw std::runtime_error("configuration unreadable"); }
};

} // namespace

class CoreTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(CoreTest);
    CPPUNIT_TEST(testObjectPublishedOnOneCoreIsCalledFromAnother);
    CPPUNIT_TEST(testSelfCallThroughOwnListenService);
    CPPUNIT_TEST(testCallAndCallbackCrossAForwardingCore);
    CPPUNIT_TEST(testShutdownStopsEveryThreadAndRefusesLaterCalls);
    CPPUNIT_TEST(testUnusableConfigurationStartsNothing);
    CPPUNIT_TEST(testLookupSingletonRefusesWrongOrSilentVersion);
    CPPUNIT_TEST(testRecordsUseOnlyTheCoresProtocols);
    CPPUNIT_TEST(testCoresWithoutBinaryCallEachOtherInJson);
    CPPUNIT_TEST(testRegisterAtGatewayNamesTheMissingVariable);
    CPPUNIT_TEST(testDeprecatedSwitchOnlyWarnsAndSecretsStayMasked);
    CPPUNIT_TEST_SUITE_END();

public:
    void testObjectPublishedOnOneCoreIsCalledFromAnother()
    {
        CoreHolder a;
        CoreHolder b;
        const SmartPtr<roadtest::EchoServant> servant(new roadtest::EchoServant);
        publish(a.get(), servant.get(), "Echo");
        const std::string uri = a.listen();

        const SmartPtr<zerbtest::ITestEcho> echo = lookUpEcho(b.get(), uri, "Echo");
        CPPUNIT_ASSERT(echo);
        CPPUNIT_ASSERT(echo->echo(L"over the wire") == L"over the wire");

        // The store answers the servant's id, and 0 (a null reference) for a name never published.
        const SmartPtr<ZERB::IRemoteObject> store(b->uri2object((uri + "?-1").c_str(), nullptr));
        const SmartPtr<internals::IObjectStore> storeStub(internals::IObjectStore::narrow(store.get()));
        CPPUNIT_ASSERT_EQUAL(int(servant->getLocalObjectId()), storeStub->getObjectId(L"Echo"));
        const SmartPtr<ZERB::IObjectRegister> registry(b->getRemoteObjectRegister(uri.c_str(), nullptr));
        CPPUNIT_ASSERT(!SmartPtr<ZERB::IRemoteObject>(registry->lookupRemoteObject("Nobody")));
        const SmartPtr<ZERB::IObjectRegister> second(b->getRemoteObjectRegister(uri.c_str(), nullptr));
        CPPUNIT_ASSERT(registry.get() != second.get());

        // A query that names no object gives no reference, after the connection was made.
        for (const char* query : {"", "?0", "?abc"})
            CPPUNIT_ASSERT_MESSAGE(query,
                                   !SmartPtr<ZERB::IRemoteObject>(b->uri2object((uri + query).c_str(), nullptr)));

        // Replacing a name drops the first object; withdrawing twice is harmless.
        const SmartPtr<roadtest::EchoServant> other(new roadtest::EchoServant);
        a->getObjectRegistrar()->registerObject("Echo", other.get());
        CPPUNIT_ASSERT(a->getObjectRegistrar()->lookupObject("Echo") == other.get());
        a->getObjectRegistrar()->registerObject("Echo", nullptr);
        CPPUNIT_ASSERT(a->getObjectRegistrar()->lookupObject("Echo") == other.get());
        a->getObjectRegistrar()->unregisterObject("Echo");
        a->getObjectRegistrar()->unregisterObject("Echo");
        CPPUNIT_ASSERT(!a->getObjectRegistrar()->lookupObject("Echo"));
        CPPUNIT_ASSERT_EQUAL(0, storeStub->getObjectId(L"Echo"));
        CPPUNIT_ASSERT_THROW(a->getObjectRegistrar()->registerObject(nullptr, servant.get()),
                             ZERB::InvalidUseException);
        a->deactivate(servant.get());
    }

    void testSelfCallThroughOwnListenService()
    {
        CoreHolder core;
        const SmartPtr<roadtest::EchoServant> servant(new roadtest::EchoServant);
        publish(core.get(), servant.get(), "Echo");
        const std::string uri = core.listen();
        const SmartPtr<zerbtest::ITestEcho> echo = lookUpEcho(core.get(), uri, "Echo");
        CPPUNIT_ASSERT(echo->echo(L"myself") == L"myself");
        // The servant calls itself back over the same connection while a second call runs.
        echo->notify(echo.get(), L"back to me");
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return servant->lastText() == L"back to me"; }));
        CPPUNIT_ASSERT(echo->echo(L"still here") == L"still here");
        core->deactivate(servant.get());
    }

    void testCallAndCallbackCrossAForwardingCore()
    {
        const SmartPtr<storetest::FunctionResolver> accepting(new storetest::FunctionResolver(
            [](net::IChannel* channel, const std::string&, const std::vector<std::string>& encodings,
               ZERB::IResolveResult* result) { result->accept(channel, encodings); }));
        CoreHolder target({}, accepting.get());
        const SmartPtr<roadtest::EchoServant> servant(new roadtest::EchoServant);
        publish(target.get(), servant.get(), "Echo");
        const std::string targetUri = target.listen();

        const SmartPtr<storetest::FunctionResolver> forwarding(new storetest::FunctionResolver(
            [&](net::IChannel* channel, const std::string& resource, const std::vector<std::string>& encodings,
                ZERB::IResolveResult* result) {
                result->acceptRedirect(channel, encodings, storetest::withPath(targetUri, resource).c_str(), nullptr);
            }));
        CoreHolder middle({}, forwarding.get());
        const std::string middleUri = middle.listen();

        CoreHolder client;
        const SmartPtr<roadtest::EchoServant> callback(new roadtest::EchoServant);
        client->activate(callback.get(), __FILE__, __LINE__);

        const SmartPtr<zerbtest::ITestEcho> echo = lookUpEcho(client.get(), middleUri, "Echo");
        CPPUNIT_ASSERT(echo);
        CPPUNIT_ASSERT(echo->echo(L"through the middle") == L"through the middle");
        echo->notify(callback.get(), L"and back");
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return callback->lastText() == L"and back"; }));
        CPPUNIT_ASSERT_EQUAL(size_t(1), forwarding->resources().size());
        client->deactivate(callback.get());
        target->deactivate(servant.get());
    }

    void testShutdownStopsEveryThreadAndRefusesLaterCalls()
    {
        const int before = selftest::threadCount();
        const SmartPtr<ZERB::ICore> core(ZERB::ICore::createInstance(nullptr, ZERB::ICore::standardConfig()));
        CPPUNIT_ASSERT(selftest::threadCount() > before);
        core->startListenService("tcp://127.0.0.1/", nullptr);
        core->shutdown(false);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::threadsBackTo(before); }));

        const SmartPtr<roadtest::EchoServant> servant(new roadtest::EchoServant);
        const std::function<void()> refused[] = {
            [&] { core->getConfig(); },
            [&] { core->activate(servant.get(), nullptr, 0); },
            [&] { core->uri2object("tcp://127.0.0.1:1/?1", nullptr); },
            [&] { core->getObjectRegistrar(); },
            [&] { core->shutdown(false); },
        };
        for (const auto& action : refused)
            CPPUNIT_ASSERT_EQUAL(std::string("core was already deinitialized"), failureText(action));
        CPPUNIT_ASSERT_EQUAL(std::string("ICore::activate: argument 'hostedObj' should not be null"),
                             failureText([&] { core->activate(nullptr, nullptr, 0); }));
    }

    void testUnusableConfigurationStartsNothing()
    {
        const int before = selftest::threadCount();
        CPPUNIT_ASSERT_EQUAL(std::string("ICore::createInstance: argument 'config' should not be null"),
                             failureText([] { ZERB::ICore::createInstance(nullptr, nullptr); }));
        const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
        config->setDispatcherThreads(0);
        CPPUNIT_ASSERT_THROW(ZERB::ICore::createInstance(nullptr, config.get()), ZERB::InvalidUseException);
        // A step that fails after the dispatcher threads were started stops them again.
        const SmartPtr<FailingLateConfig> failing(new FailingLateConfig);
        CPPUNIT_ASSERT_EQUAL(std::string("configuration unreadable"),
                             failureText([&] { ZERB::ICore::createInstance(nullptr, failing.get()); }));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return selftest::threadsBackTo(before); }));
    }

    void testLookupSingletonRefusesWrongOrSilentVersion()
    {
        CoreHolder a;
        CoreHolder b([](ZERB::IConfig& config) { config.setInvocationTimeout(200); });
        const SmartPtr<roadtest::EchoServant> servant(new roadtest::EchoServant);
        publish(a.get(), servant.get(), "Echo");
        const SmartPtr<SlowVersionServant> slow(new SlowVersionServant);
        publish(a.get(), slow.get(), "Slow");
        const std::string uri = a.listen();
        const SmartPtr<ZERB::IObjectRegister> registry(b->getRemoteObjectRegister(uri.c_str(), nullptr));

        CPPUNIT_ASSERT_EQUAL(std::string("Version for object 'Echo' does not match the expected version"),
                             failureText([&] { registry->lookupSingleton<OtherVersionEcho>("Echo"); }));
        const std::string timedOut = failureText([&] { registry->lookupSingleton<zerbtest::ITestEcho>("Slow"); });
        CPPUNIT_ASSERT_MESSAGE(timedOut, timedOut.rfind("Unable to determine version for object 'Slow', due to "
                                                        "TimeOutException '",
                                                        0) == 0);
        CPPUNIT_ASSERT_THROW(registry->lookupSingleton<OtherVersionEcho>("Echo"), ZERB::VersionMismatchException);
        CPPUNIT_ASSERT(!registry->lookupSingleton<zerbtest::ITestEcho>("Nobody"));
        a->deactivate(servant.get());
        a->deactivate(slow.get());
    }

    void testRecordsUseOnlyTheCoresProtocols()
    {
        CoreHolder core([](ZERB::IConfig& config) { config.setJSONAllowed(false); });
        zerbtest::EchoPair back = storedAndLoaded(core.get(), 42, L"answer", "binary");
        CPPUNIT_ASSERT_EQUAL(42, back.number);
        CPPUNIT_ASSERT(back.text == L"answer");
        zerbtest::EchoPair pair;
        std::vector<unsigned char> bytes;
        CPPUNIT_ASSERT_EQUAL(std::string("packet protocol 'json' not found"),
                             failureText([&] { core->storeRecord(&pair, bytes, "json"); }));
        CPPUNIT_ASSERT_EQUAL(std::string("ICore::loadRecord: argument 'szPacketProtocol' should not be null"),
                             failureText([&] { core->loadRecord(&back, bytes, nullptr); }));
    }

    void testCoresWithoutBinaryCallEachOtherInJson()
    {
        const auto jsonOnly = [](ZERB::IConfig& config) { config.setBinaryAllowed(false); };
        CoreHolder a(jsonOnly);
        CoreHolder b(jsonOnly);
        const SmartPtr<roadtest::EchoServant> servant(new roadtest::EchoServant);
        publish(a.get(), servant.get(), "Echo");
        const SmartPtr<zerbtest::ITestEcho> echo = lookUpEcho(b.get(), a.listen(), "Echo");
        CPPUNIT_ASSERT(echo->echo(L"\u00fcber \u20ac") == L"\u00fcber \u20ac");

        const zerbtest::EchoPair back = storedAndLoaded(b.get(), 88, L"Y", "json");
        CPPUNIT_ASSERT_EQUAL(88, back.number);
        CPPUNIT_ASSERT(back.text == L"Y");
        a->deactivate(servant.get());
    }

    void testRegisterAtGatewayNamesTheMissingVariable()
    {
        CoreHolder core;
        ::unsetenv("_ZERB_REGISTER_SERVER");
        ::unsetenv("_ZERB_REGISTER_COOKIE");
        CPPUNIT_ASSERT_EQUAL(
            std::string("ICore::registerAtGateway: environment variable  '_ZERB_REGISTER_SERVER' was not set"),
            failureText([&] { core->registerAtGateway(); }));
        ::setenv("_ZERB_REGISTER_SERVER", "tcp://127.0.0.1:1/", 1);
        const std::string text = failureText([&] { core->registerAtGateway(); });
        ::unsetenv("_ZERB_REGISTER_SERVER");
        CPPUNIT_ASSERT_EQUAL(
            std::string("ICore::registerAtGateway: environment variable  '_ZERB_REGISTER_COOKIE' was not set"), text);
    }

    void testDeprecatedSwitchOnlyWarnsAndSecretsStayMasked()
    {
        selftest::LogCapture capture("ZERB.Core.Core");
        CoreHolder core([](ZERB::IConfig& config) { config.setTCPAllowed(false); });
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(),
                                                      "ignoring deprecated option to disable TCP connections"));
        const SmartPtr<roadtest::EchoServant> servant(new roadtest::EchoServant);
        publish(core.get(), servant.get(), "Echo");
        const std::string uri = core.listen();
        CPPUNIT_ASSERT(lookUpEcho(core.get(), uri, "Echo")->echo(L"tcp anyway") == L"tcp anyway");

        // The facade's trace lines show URIs and options with their secrets masked.
        const std::string withSecret = "tcp://user:hunter2@127.0.0.1:1/?1";
        failureText([&] { core->uri2object(withSecret.c_str(), "PrivatePassword=hunter2"); });
        CPPUNIT_ASSERT(capture.count("uri2object('") >= 1);
        CPPUNIT_ASSERT_EQUAL(size_t(0), capture.count("hunter2"));

        // A reference needs a connection and an id.
        CPPUNIT_ASSERT(!core->createRemoteObject(nullptr, 5));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count("createRemoteObject( '<no connection>', 5 )"));
        core->deactivate(servant.get());
    }
};

SELFTEST_SUITE(CoreTest);
