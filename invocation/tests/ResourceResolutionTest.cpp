/*
 * Checks what becomes of a client's request once a server's resolver has decided on it: accepted,
 * refused, redirected to another core or joined with a spawned provider. The first test drives a
 * bare result object through tables of decisions; the others run nodes that listen and connect
 * within the test process, with a resolver that looks at the requested resource and records its
 * decision on the result. What the client then gets, a connection or a RemoteException, is
 * compared with that decision. The relaying tests also count the stores' entries, which may settle
 * after the client's call returns and are then polled.
 */
#include "StoreTestSupport.h"
#include "ZERB/ISpawnedProcess.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/RemoteException.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/connection/ConnectionAcceptor.h"
#include "ZERB/connection/ConnectionService.h"
#include "ZERB/connection/ConnectionStore.h"
#include "ZERB/connection/DefaultResourceResolver.h"
#include "ZERB/connection/ResolveResultImpl.h"
#include "ZERB/core/DispatcherPool.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "selftest/WaitUntil.h"

#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

using Common::SmartPtr;
using storetest::endsWith;
using storetest::FunctionResolver;
using storetest::Node;
using storetest::withPath;

namespace {

// Empty when the client got a connection, otherwise the text of its RemoteException.
std::string outcome(Node& client, const std::string& uri)
{
    // Two kinds of result are told apart here; an exception other than RemoteException passes
    // through and fails the calling test.
    try
    {
        const SmartPtr<ZERB::Connection> connection = client.store().obtainConnection(uri.c_str(), nullptr);
        CPPUNIT_ASSERT(connection);
        // Callers ask only whether the request was accepted, so the connection ends here. The
        // server's store may hold its side a little longer, so a caller that counts entries has to
        // wait for them.
        connection->close(false);
        return std::string();
    }
    catch (const ZERB::RemoteException& e)
    {
        const std::string message = e.what();
        // A message that starts this way cannot be empty, so an empty return value is left to mean
        // acceptance alone.
        CPPUNIT_ASSERT_MESSAGE(message, message.find("unable to open connection to '") == 0);
        return message;
    }
}

// Stands in for a started process: acceptSpawned takes the text of its result from getCallbackId,
// and a provider must later name the same text to be joined with the waiting client.
class SpawnedProcess : public ZERB::ISpawnedProcess
{
public:
    explicit SpawnedProcess(std::string cookie) : m_cookie(std::move(cookie)) {}
    // The pointer is good for as long as this object lives, since m_cookie is const.
    char const* getCallbackId() override { return m_cookie.c_str(); }

private:
    const std::string m_cookie;
};

} // namespace

// Keeps no fields and no setUp: nodes, resolvers and tables are locals of each test. Where a
// resolver's lambda captures a local by reference, that local is declared before the node, so it
// is destroyed after it.
class ResourceResolutionTest : public CppUnit::TestFixture
{
    // CppUnit runs only the methods named in this list; a new test must be added here as well.
    CPPUNIT_TEST_SUITE(ResourceResolutionTest);
    CPPUNIT_TEST(testResultRecordsTheLastDecision);
    CPPUNIT_TEST(testDefaultResolverServesOnlyTheEmptyResource);
    CPPUNIT_TEST(testTheLastDecisionReachesTheClient);
    CPPUNIT_TEST(testWebSocketClientsNameTheirResourceAsTcpOnesDo);
    CPPUNIT_TEST(testNoCommonEncodingIsAnError);
    CPPUNIT_TEST(testAcceptRedirectForwardsTheClientToAnotherCore);
    CPPUNIT_TEST(testAcceptRedirectToNobodyAnswersTheFailure);
    CPPUNIT_TEST(testSpawnedRequestIsJoinedWithTheProviderThatNamesItsCookie);
    CPPUNIT_TEST(testPeerTextIsEscapedInLogLines);
    CPPUNIT_TEST_SUITE_END();

public:
    // Takes decisions straight to ResolveResultImpl, without a channel or a client, and reads back
    // what was recorded after the last of them.
    void testResultRecordsTheLastDecision()
    {
        // A store that never starts: only its protocols are asked for.
        const SmartPtr<zerbtest::FakeCore> core(new zerbtest::FakeCore);
        // The temporary SmartPtrs for the pool and the resolver end with this statement, so those
        // two objects last only through references the store takes itself. The core is held by its
        // own local.
        const SmartPtr<ZERB::ConnectionStore> store(new ZERB::ConnectionStore(
            core.get(), &core->config(), SmartPtr<ZERB::DispatcherPool>(new ZERB::DispatcherPool).get(),
            SmartPtr<ZERB::IResourceResolver>(new ZERB::DefaultResourceResolver).get()));
        store->registerPacketProtocol(SmartPtr<ZERB::IPacketProtocol>(new storetest::NamedProtocol("binary")));
        store->registerPacketProtocol(SmartPtr<ZERB::IPacketProtocol>(new storetest::NamedProtocol("json")));
        const SmartPtr<SpawnedProcess> spawned(new SpawnedProcess("0123456789abcdef0123456789abcdef0123"));
        // The reverse of the order in which the protocols were registered: that accept yields
        // "json" shows that the peer's order decides, not the store's.
        const std::vector<std::string> both{"json", "binary"};

        using Steps = std::function<void(ZERB::IResolveResult&)>;
        // One row is a sequence of calls on a fresh result and the state expected after it.
        const struct
        {
            const char* name;
            Steps steps;
            // 0 is accepted, 1 redirected by rejectRedirect, 2 spawned, -10 rejected, and -1
            // stands both for no decision and for a failed acceptRedirect.
            int32_t code;
            // Its meaning follows the code: the chosen encoding for 0, the URI to go to for 1, the
            // callback id for 2, otherwise the reason of the refusal or failure.
            std::string text;
            // The number given to reject, kept apart from code so that a refusal with 0 still has
            // code -10.
            int32_t userCode;
            bool factory;
        } cases[] = {
            {"accept takes the peer's first known name", [&](ZERB::IResolveResult& r) { r.accept(nullptr, both); }, 0,
             "json", 0, true},
            {"accept then reject",
             [&](ZERB::IResolveResult& r) {
                 // This accept sets a factory, so the false expected in the row shows that reject
                 // removed it.
                 r.accept(nullptr, both);
                 r.reject(nullptr, 403, "no");
             },
             -10, "no", 403, false},
            {"reject then accept",
             [&](ZERB::IResolveResult& r) {
                 // accept replaces code and text but leaves userCode at 403, so userCode says
                 // nothing about acceptance.
                 r.reject(nullptr, 403, "no");
                 r.accept(nullptr, {"binary"});
             },
             0, "binary", 403, true},
            {"reject with code 0", [&](ZERB::IResolveResult& r) { r.reject(nullptr, 0, "zero"); }, -10, "zero", 0,
             false},
            {"rejectRedirect drops the factory",
             [&](ZERB::IResolveResult& r) {
                 // Accepting first gives rejectRedirect a factory to drop; without it the row
                 // would pass even if nothing were cleared.
                 r.accept(nullptr, both);
                 r.rejectRedirect(nullptr, "tcp://localhost:1/elsewhere");
             },
             1, "tcp://localhost:1/elsewhere", 0, false},
            {"acceptSpawned keeps the factory",
             [&](ZERB::IResolveResult& r) {
                 // Unlike rejectRedirect, acceptSpawned leaves a factory in place, while the text
                 // changes from "json" to the callback id.
                 r.accept(nullptr, both);
                 r.acceptSpawned(nullptr, both, spawned.get());
             },
             2, "0123456789abcdef0123456789abcdef0123", 0, true},
            {"acceptRedirect that fails records its text",
             [&](ZERB::IResolveResult& r) { r.acceptRedirect(nullptr, both, "tcp://localhost:1/", nullptr); }, -1,
             "ConnectionStore::createRedirectConnection: argument 'clientChannel' should not be null", 0, false},
            {"no decision", [](ZERB::IResolveResult&) {}, -1, "resolver made no decision", 0, false},
        };
        for (const auto& c : cases)
        {
            // A new result for each row, as a userCode or factory left by one row would show up in
            // the next.
            const SmartPtr<ZERB::ResolveResultImpl> result(
                new ZERB::ResolveResultImpl(store.get(), ZERB::ResolveResultImpl::Role::Resolution));
            c.steps(*result);
            const ZERB::ResourceResult got = result->getResult();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.code, got.code);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.text, got.text);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.userCode, got.userCode);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.factory, bool(result->getFactory()));
            // Only code 0 counts as accepted: 1 and 2 are not failures by their sign, yet
            // isAccepted is false for them too.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.code == 0, result->isAccepted());
        }

        // No common encoding: recorded, then thrown.
        for (const std::vector<std::string>& offered : {std::vector<std::string>{"xml"}, std::vector<std::string>{}})
        {
            const SmartPtr<ZERB::ResolveResultImpl> result(
                new ZERB::ResolveResultImpl(store.get(), ZERB::ResolveResultImpl::Role::Resolution));
            // A name the store doesn't know and an empty list end alike. The code can still be
            // read after the exception, because it was recorded first.
            CPPUNIT_ASSERT_THROW(result->accept(nullptr, offered), ZERB::InvalidUseException);
            CPPUNIT_ASSERT_EQUAL(int32_t(-9), result->getResult().code);
            CPPUNIT_ASSERT_EQUAL(std::string("none of the encodings are allowed/available"), result->getResult().text);
        }
    }

    // A node built without a resolver of its own accepts a request that names no resource and
    // refuses the others, a lone slash included.
    void testDefaultResolverServesOnlyTheEmptyResource()
    {
        Node server;
        Node client;
        const std::string uri = server.listen("");
        // Emptying the path leaves a base to which each row's path is appended as it stands.
        const std::string host = withPath(uri, "");
        const struct
        {
            std::string path;
            std::string failure; // ending of the client's exception text; empty: accepted
        } cases[] = {{"", ""},
                     {"/", "resource '/' not found or accessible"},
                     {"/HatseFlats", "resource '/HatseFlats' not found or accessible"}};
        for (const auto& c : cases)
        {
            // outcome has checked how the message starts; the rows below check how it ends, so the
            // URI in between need not be known.
            const std::string got = outcome(client, host + c.path);
            if (c.failure.empty())
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.path, std::string(), got);
            else
                CPPUNIT_ASSERT_MESSAGE(c.path + ": " + got, endsWith(got, " : " + c.failure));
        }
    }

    // The same kinds of decision as in the first test, now made by a server's resolver and seen
    // from the client's side.
    void testTheLastDecisionReachesTheClient()
    {
        using Decide = std::function<void(net::IChannel*, const std::vector<std::string>&, ZERB::IResolveResult*)>;
        // Read from both sides: the resolver picks the row by resource and runs its decision, and
        // the loop below sends the request and checks the answer.
        const struct
        {
            const char* resource;
            Decide decide;
            std::string failure; // empty: accepted
        } cases[] = {
            {"/reject",
             [](net::IChannel* c, const std::vector<std::string>&, ZERB::IResolveResult* r) {
                 r->reject(c, 404, "No such thing");
             },
             "No such thing"},
            {"/zero",
             [](net::IChannel* c, const std::vector<std::string>&, ZERB::IResolveResult* r) {
                 // The 0 is the resolver's own number and not the result's code, so the client is
                 // refused all the same.
                 r->reject(c, 0, "zero");
             },
             "zero"},
            {"/acceptThenReject",
             [](net::IChannel* c, const std::vector<std::string>& e, ZERB::IResolveResult* r) {
                 // The accept has no effect on the client by itself: the answer is formed from
                 // what stands when the resolver returns.
                 r->accept(c, e);
                 r->reject(c, 403, "changed my mind");
             },
             "changed my mind"},
            {"/rejectThenAccept",
             [](net::IChannel* c, const std::vector<std::string>& e, ZERB::IResolveResult* r) {
                 r->reject(c, 403, "no");
                 r->accept(c, e);
             },
             ""},
            {"/nothing", [](net::IChannel*, const std::vector<std::string>&, ZERB::IResolveResult*) {},
             "resolver made no decision"},
            {"/throws",
             [](net::IChannel*, const std::vector<std::string>&, ZERB::IResolveResult*) {
                 // The text of a std::exception reaches the client as the reason. The next row
                 // throws an int, which carries no text, and a fixed one is sent instead.
                 throw std::runtime_error("resolver broke");
             },
             "resolver broke"},
            {"/unknown", [](net::IChannel*, const std::vector<std::string>&, ZERB::IResolveResult*) { throw 42; },
             "unknown exception caught"},
        };
        const SmartPtr<FunctionResolver> resolver(
            new FunctionResolver([&](net::IChannel* channel, const std::string& resource,
                                     const std::vector<std::string>& encodings, ZERB::IResolveResult* result) {
                // A resource that matches no row gets no decision and would be answered like
                // "/nothing".
                for (const auto& c : cases)
                    if (resource == c.resource)
                        c.decide(channel, encodings, result);
            }));
        Node server(resolver.get());
        Node client;
        const std::string uri = server.listen("/");
        for (const auto& c : cases)
        {
            const std::string got = outcome(client, withPath(uri, c.resource));
            if (c.failure.empty())
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.resource, std::string(), got);
            else
                CPPUNIT_ASSERT_MESSAGE(std::string(c.resource) + ": " + got, endsWith(got, " : " + c.failure));
        }
        // The core kept serving after each refusal.
        CPPUNIT_ASSERT_EQUAL(size_t(7), resolver->resources().size());
    }

    // A WebSocket client's path goes in its upgrade request, not in its handshake message; the
    // resolver must see it all the same.
    void testWebSocketClientsNameTheirResourceAsTcpOnesDo()
    {
        // Accepts whatever is asked; the test is about the resources the resolver records.
        const SmartPtr<FunctionResolver> resolver(new FunctionResolver(
            [](net::IChannel* channel, const std::string&, const std::vector<std::string>& encodings,
               ZERB::IResolveResult* result) { result->accept(channel, encodings); }));
        Node server(resolver.get());
        Node client;
        for (const char* scheme : {"tcp", "ws"})
        {
            // Listens through the acceptor so that one node serves both schemes. Port 0 lets the
            // system choose a free port, and the listener's local URI tells which one it was.
            net::URI base =
                net::URI::FromString(server.store()
                                         .getAcceptor()
                                         ->startListenService((std::string(scheme) + "://127.0.0.1:0").c_str(), nullptr)
                                         ->getLocalURI());
            // Makes the client connect by the scheme under test, whatever scheme the local URI
            // carries.
            base.setScheme(scheme);
            for (const char* path : {"/model", ""})
                CPPUNIT_ASSERT_EQUAL(std::string(), outcome(client, withPath(base.ToString(), path)));
        }
        // Two paths for "tcp", then the same two for "ws". The order is fixed because outcome
        // returns before the next request is made.
        CPPUNIT_ASSERT((std::vector<std::string>{"/model", "", "/model", ""}) == resolver->resources());
    }

    void testNoCommonEncodingIsAnError()
    {
        // The server has only "json"; the client offers only "binary".
        Node server(nullptr, {"json"});
        Node client;
        // The text recorded for code -9 in the first test arrives here at the client.
        const std::string got = outcome(client, server.listen(""));
        CPPUNIT_ASSERT_MESSAGE(got, endsWith(got, " : none of the encodings are allowed/available"));
    }

    // A request for "/HatseFlats" at the gateway is passed on under the same path to the target,
    // whose resolver records it and accepts, and the client ends up talking through the gateway.
    void testAcceptRedirectForwardsTheClientToAnotherCore()
    {
        const SmartPtr<FunctionResolver> targetResolver(new FunctionResolver(
            [](net::IChannel* channel, const std::string&, const std::vector<std::string>& encodings,
               ZERB::IResolveResult* result) { result->accept(channel, encodings); }));
        Node target(targetResolver.get());
        const std::string targetUri = target.listen("/");
        // Reads targetUri when a request comes in, so the target has to be listening before the
        // client connects. The test asks nothing of this resolver later and keeps no handle to it.
        Node gateway(new FunctionResolver([&](net::IChannel* channel, const std::string& resource,
                                              const std::vector<std::string>& encodings, ZERB::IResolveResult* result) {
            result->acceptRedirect(channel, encodings, withPath(targetUri, resource).c_str(), nullptr);
        }));
        Node client;
        const std::string gatewayUri = gateway.listen("/");

        // Obtained directly and not through outcome, because the connection must stay open while
        // the stores are counted.
        const SmartPtr<ZERB::Connection> connection =
            client.store().obtainConnection(withPath(gatewayUri, "/HatseFlats").c_str(), nullptr);
        CPPUNIT_ASSERT(connection);
        CPPUNIT_ASSERT((std::vector<std::string>{"/HatseFlats"}) == targetResolver->resources());
        // The relay counts once at the gateway; the target holds a packet connection of its own.
        CPPUNIT_ASSERT_EQUAL(size_t(1), gateway.store().getURI2ConnectionSize());
        // The client may have its connection before the target has stored its own side, hence the
        // wait.
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return target.store().getURI2ConnectionSize() == 1; }));

        // Closing the client's end must reach through the relay: the gateway drops its entry and
        // the target drops its own.
        connection->close(true);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return gateway.store().getURI2ConnectionSize() == 0; }));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return target.store().getURI2ConnectionSize() == 0; }));
    }

    void testAcceptRedirectToNobodyAnswersTheFailure()
    {
        // A port that was just free: nothing listens there any more.
        std::string nobody;
        {
            // Lives only for this block; its URI outlasts it in nobody.
            Node gone;
            nobody = gone.listen("/");
        }
        Node gateway(new FunctionResolver([&](net::IChannel* channel, const std::string& resource,
                                              const std::vector<std::string>& encodings, ZERB::IResolveResult* result) {
            // One path fails and the others are served locally, so the same gateway can show
            // afterwards that it still accepts.
            if (resource == "/forward")
                result->acceptRedirect(channel, encodings, nobody.c_str(), nullptr);
            else
                result->accept(channel, encodings);
        }));
        Node client;
        const std::string uri = gateway.listen("/");
        const std::string got = outcome(client, withPath(uri, "/forward"));
        CPPUNIT_ASSERT_MESSAGE(got, !got.empty());
        // Checked without waiting: a failed relay must have left no entry by the time the client
        // hears of the failure.
        CPPUNIT_ASSERT_EQUAL(size_t(0), gateway.store().getURI2ConnectionSize());
        // The gateway keeps serving.
        CPPUNIT_ASSERT_EQUAL(std::string(), outcome(client, withPath(uri, "/local")));
    }

    // A resource and a refusal's text are the peer's: in a log line neither may start a line of its
    // own, while the texts themselves travel unchanged.
    void testPeerTextIsEscapedInLogLines()
    {
        Node gateway(new FunctionResolver([&](net::IChannel* channel, const std::string& resource,
                                              const std::vector<std::string>& encodings, ZERB::IResolveResult* result) {
            // The text after the line break looks like a log line of its own, which is how it
            // would appear if it were logged as it is.
            if (resource == "/refused")
                result->reject(channel, 403, "no\nINFO forged");
            else
                result->accept(channel, encodings);
        }));
        const std::string uri = gateway.listen("/");
        Node client;
        const selftest::LogCapture capture("ZERB", log4cxx::Level::getInfo());
        const std::string refused = outcome(client, withPath(uri, "/refused"));
        // The client gets the real line break; escaping belongs to the log lines alone.
        CPPUNIT_ASSERT_MESSAGE(refused, refused.find("no\nINFO forged") != std::string::npos);
        // The pattern holds a backslash followed by x0a: the line feed, byte 10, is written out as
        // four characters.
        CPPUNIT_ASSERT(capture.count(log4cxx::Level::getWarn(), "no\\x0aINFO forged") >= 1);

        // The resource holds a carriage return and ends in a backslash. The log shows the first as
        // \x0d and doubles the second, so a backslash sent by the peer can't be taken for the
        // start of an escape.
        CPPUNIT_ASSERT_EQUAL(std::string(), outcome(client, withPath(uri, "/a\rb\\")));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return gateway.store().getURI2ConnectionSize() == 0; }));
        // The connection's closing line may follow its leaving the store.
        CPPUNIT_ASSERT(
            selftest::waitUntil([&] { return capture.count(log4cxx::Level::getInfo(), "/a\\x0db\\\\}") >= 1; }));
        // The client shows the URI it was given; only the gateway's lines are checked.
        for (const selftest::CapturedLine& line : capture.lines())
            if (line.message.find("initiating connection to") != 0)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(line.message, std::string::npos, line.message.find_first_of("\r\n"));
    }

    // The client's request stays open at the gateway until a host connects there and names the
    // cookie; the gateway then relays between the two.
    void testSpawnedRequestIsJoinedWithTheProviderThatNamesItsCookie()
    {
        const std::string cookie = "0123456789abcdef0123456789abcdef0123";
        const SmartPtr<SpawnedProcess> spawned(new SpawnedProcess(cookie));
        // The cookie admits its holder: no log line shows it, nor any connection's key or
        // description, which the store's and the connections' lines show.
        const selftest::LogCapture capture("", log4cxx::Level::getTrace());
        Node gateway(new FunctionResolver(
            [&](net::IChannel* channel, const std::string&, const std::vector<std::string>& encodings,
                ZERB::IResolveResult* result) { result->acceptSpawned(channel, encodings, spawned.get()); }));
        const std::string gatewayUri = gateway.listen("/");
        Node client;
        Node host;
        host.listen("/");

        // The client waits until the host registers back with the cookie.
        auto obtained = std::async(std::launch::async, [&] {
            // Runs on another thread because the call blocks until a provider arrives, and this
            // thread has to play that provider.
            return client.store().obtainConnection(withPath(gatewayUri, "/session").c_str(), nullptr);
        });
        // A result within 200 ms would mean that the client was answered before any provider had
        // come.
        CPPUNIT_ASSERT(obtained.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout);
        // The host connects out to the gateway, and the cookie alone ties it to the waiting
        // request.
        host.store().provideConnection(cookie.c_str(), gatewayUri.c_str(), nullptr);
        CPPUNIT_ASSERT(obtained.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
        // Also rethrows here whatever the client's call threw on its own thread.
        const SmartPtr<ZERB::Connection> connection = obtained.get();
        CPPUNIT_ASSERT(connection);
        // The gateway relays (one entry for the pair); the host keys its side by the cookie.
        CPPUNIT_ASSERT_EQUAL(size_t(1), gateway.store().getURI2ConnectionSize());
        CPPUNIT_ASSERT_EQUAL(size_t(1), host.store().getURI2ConnectionSize());

        // A provider with a cookie nobody waits for is refused.
        try
        {
            // Refusal is expected as a RemoteException. CPPUNIT_FAIL throws another type, so the
            // handler below doesn't swallow it.
            host.store().provideConnection("ffffffffffffffffffffffffffffffffffff", gatewayUri.c_str(), nullptr);
            CPPUNIT_FAIL("a provider without a request was taken");
        }
        catch (const ZERB::RemoteException& e)
        {
            CPPUNIT_ASSERT_MESSAGE(e.what(), std::string(e.what()).find("unable to open connection to '") == 0);
        }

        // Closing the client ends the relay and the host's side.
        connection->close(true);
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return gateway.store().getURI2ConnectionSize() == 0; }));
        CPPUNIT_ASSERT(selftest::waitUntil([&] { return host.store().getURI2ConnectionSize() == 0; }));
        // These two counts make sure the capture holds the lines that show keys and descriptions;
        // on an empty capture the cookie check below would pass without proving anything.
        CPPUNIT_ASSERT(capture.count("storeConnection('") >= 3);
        CPPUNIT_ASSERT(capture.count(log4cxx::Level::getInfo(), "onClose[") >= 1);
        for (const selftest::CapturedLine& line : capture.lines())
            CPPUNIT_ASSERT_EQUAL_MESSAGE(line.message, std::string::npos, line.message.find(cookie));
    }
};

SELFTEST_SUITE(ResourceResolutionTest);
