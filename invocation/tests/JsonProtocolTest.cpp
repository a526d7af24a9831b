#include "JsonEncoding/InternalException.h"
#include "JsonEncoding/Packet.h"
#include "JsonEncoding/PacketProtocol.h"
#include "JsonEncodingUnitTest.h"
#include "JsonStreamDoubles.h"
#include "JsonTestSupport.h"
#include "PacketRoadSupport.h"

#include "Common/SmartPtr.h"
#include "ZERB/IPacket.h"
#include "ZERB/IPacketExtractor.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IPacketReceiver.h"
#include "ZERB/connection/Connection.h"
#include "net/URI.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"
#include "zerbtest/TestEchoStub.h"

#include <cppunit/extensions/HelperMacros.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

using Common::SmartPtr;
using roadtest::EchoServant;
using roadtest::LoopbackPair;
using roadtest::waitUntil;
using zerbtest::ITestEcho;

namespace {

const std::string storedText = "{\n"
                               "   \"ei\" : \"Y\",\n"
                               "   \"iks\" : 88,\n"
                               "   \"zet\" : 2.330\n"
                               "}\n";

// A kB figure of this process from /proc/self/status, such as "VmRSS" or "VmHWM".
long statusKb(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

// Sends bytes over a blocking socket until all are gone or the peer stops taking them.
void sendUntilRefused(const std::string& uri, const std::string& first, size_t rest)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    CPPUNIT_ASSERT(fd >= 0);
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(net::URI::FromString(uri).getPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CPPUNIT_ASSERT_EQUAL(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    CPPUNIT_ASSERT(::send(fd, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size()));
    const std::string block(1 << 16, 'x');
    while (rest > 0)
    {
        const ssize_t sent = ::send(fd, block.data(), std::min(rest, block.size()), MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        rest -= static_cast<size_t>(sent);
    }
}

} // namespace

class JsonProtocolTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(JsonProtocolTest);
    CPPUNIT_TEST(testNameAndWhatItMakes);
    CPPUNIT_TEST(testRecordsAreStoredAsStyledText);
    CPPUNIT_TEST(testCallsTravelInJson);
    CPPUNIT_TEST(testUnreadablePacketsCostOnlyThemselves);
    CPPUNIT_TEST(testOversizedPacketClosesOnlyItsConnection);
    CPPUNIT_TEST(testPacketsOfAsciiTextHoldNoConverter);
    CPPUNIT_TEST_SUITE_END();

public:
    void testNameAndWhatItMakes()
    {
        SmartPtr<ZERB::IPacketProtocol> protocol(JsonEncoding::createPacketProtocol(nullptr, "UTF8"));
        CPPUNIT_ASSERT_EQUAL(std::string("json"), std::string(protocol->getName()));
        ZERB::PacketPtr packet(protocol->createOutPacket(nullptr));
        CPPUNIT_ASSERT(dynamic_cast<JsonEncoding::Packet*>(packet.get()));
        CPPUNIT_ASSERT(!packet->preferMethodId());
        SmartPtr<ZERB::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
        CPPUNIT_ASSERT(receiver.get());
    }

    void testRecordsAreStoredAsStyledText()
    {
        SmartPtr<ZERB::IPacketProtocol> protocol(JsonEncoding::createPacketProtocol(nullptr, "UTF8"));
        jsontest::Stored record;
        record.iks = 88;
        record.ei = "Y";
        record.zet = 2.33;
        std::vector<unsigned char> bytes{'t', 'a', 'i', 'l'};
        protocol->storeRecord(&record, bytes);
        CPPUNIT_ASSERT_EQUAL(storedText + "tail", std::string(bytes.begin(), bytes.end()));

        for (const std::string& text : {storedText, "// a comment\n" + storedText})
        {
            jsontest::Stored loaded;
            protocol->loadRecord(&loaded, std::vector<unsigned char>(text.begin(), text.end()));
            CPPUNIT_ASSERT_EQUAL(88, loaded.iks);
            CPPUNIT_ASSERT_EQUAL(std::string("Y"), loaded.ei);
            CPPUNIT_ASSERT_EQUAL(2.33, loaded.zet);
        }

        for (const std::string text : {"", "not json", "{\"iks\":"})
        {
            jsontest::Stored loaded;
            try
            {
                protocol->loadRecord(&loaded, std::vector<unsigned char>(text.begin(), text.end()));
                CPPUNIT_FAIL("'" + text + "' was loaded");
            }
            catch (const JsonEncoding::InternalException& e)
            {
                CPPUNIT_ASSERT_EQUAL(std::string("json parse error"), std::string(e.what()));
            }
        }
    }

    // Both sides speak "json": methods go by name, text of every width, errors with their codes,
    // one-way calls.
    void testCallsTravelInJson()
    {
        LoopbackPair pair(jsonSides());
        Served served(pair);
        ITestEcho* echo = served.echo.get();
        const std::wstring text = L"Gr\u00fc\u00dfe aus K\u00f6ln, \u65e5\u672c\u8a9e, \u20ac \U0001F600 \"}{";
        CPPUNIT_ASSERT(echo->echo(text.c_str()) == text);
        CPPUNIT_ASSERT(served.servant->lastText() == text);
        CPPUNIT_ASSERT(echo->echo(L"") == L"");
        const auto userError = roadtest::userErrorOf([&] { echo->fail(7, L"seven \u00e4"); });
        CPPUNIT_ASSERT_EQUAL(7, userError.first);
        CPPUNIT_ASSERT(userError.second == L"seven \u00e4");
        long sum = 1000;
        const zerbtest::EchoBatch batch = roadtest::batchOfThree();
        CPPUNIT_ASSERT_EQUAL(3, echo->count(batch, sum));
        CPPUNIT_ASSERT_EQUAL(1023L, sum);

        SmartPtr<EchoServant> callback(new EchoServant());
        pair.client.registry->Register(callback.get(), __FILE__, __LINE__);
        echo->notify(callback.get(), L"call me back \u263a");
        CPPUNIT_ASSERT(waitUntil([&] { return callback->lastText() == L"call me back \u263a"; }, 5000));
        callback->release();
        pair.client.registry->Unregister(callback.get());
    }

    // Cut correctly but not readable: each is dropped with an error in the log; the connection that
    // carried them keeps its place in the stream.
    void testUnreadablePacketsCostOnlyThemselves()
    {
        selftest::LogCapture capture("ZERB.Core.PacketHandler", log4cxx::Level::getError());
        LoopbackPair pair(jsonSides());
        Served served(pair);
        SmartPtr<roadtest::RawClient> raw(pair.openRawClient());
        CPPUNIT_ASSERT(waitUntil([&] { return pair.acceptedCount() == 2; }, 5000));
        raw->send("{\"payload\":5}\n{oops}\n[1]\n");
        CPPUNIT_ASSERT(waitUntil([&] { return capture.count(log4cxx::Level::getError()) == 3; }, 5000));
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getError(), "json parse error"));
        CPPUNIT_ASSERT(pair.acceptedConnection(1)->isOpen());
        CPPUNIT_ASSERT(served.echo->echo(L"unharmed") == L"unharmed");
        raw->close();
    }

    // A peer that opens a value and never closes it is cut off at the cap; memory stays near the cap
    // and the other connection goes on.
    void testOversizedPacketClosesOnlyItsConnection()
    {
        const size_t cap = 16u << 20;
        LoopbackPair pair([cap](ZERB::ICore* core) { return new JsonEncoding::PacketProtocol(core, "UTF8", cap); });
        Served served(pair);
        CPPUNIT_ASSERT(served.echo->echo(L"before") == L"before");

        const long baselineKb = statusKb("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5"; // restarts the peak figure
        sendUntilRefused(pair.uri(), "{", cap + (1u << 20));
        CPPUNIT_ASSERT(
            waitUntil([&] { return pair.acceptedCount() == 2 && !pair.acceptedConnection(1)->isOpen(); }, 10000));
        const long peakKb = statusKb("VmHWM");
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer shadows every byte the process touches several times over.
        const long shadowFactor = 8;
#elif defined(__SANITIZE_ADDRESS__)
        // The address sanitizer keeps freed blocks in quarantine, so each outgrown buffer of the
        // growing text still counts, besides an eighth more for its shadow.
        const long shadowFactor = 2;
#else
        const long shadowFactor = 1;
#endif
        if (baselineKb > 0 && peakKb > 0)
            CPPUNIT_ASSERT_MESSAGE(std::to_string(peakKb - baselineKb) + " kB more",
                                   peakKb - baselineKb < shadowFactor * static_cast<long>(2 * cap / 1024));
        CPPUNIT_ASSERT(pair.serverConnection()->isOpen());
        CPPUNIT_ASSERT(served.echo->echo(L"unharmed") == L"unharmed");
    }

    // A connection may queue thousands of packets for a peer that reads slowly, and a dispatcher
    // queue as many calls: a packet whose texts are ASCII, to be sent or received, holds no open
    // character-set converter (two hold some 64 KiB). Texts that need converting still convert
    // (testCallsTravelInJson); a set that does not open still fails at once (JsonInserterTest).
    void testPacketsOfAsciiTextHoldNoConverter()
    {
        SmartPtr<ZERB::IPacketProtocol> protocol(JsonEncoding::createPacketProtocol(nullptr, "UTF8"));
        const char* names[] = {"text", nullptr};
        const int count = 256;
        const std::string received = "{\"payload\":{\"text\":\"ascii\"}}\n";
        jsontest::PieceStream stream;
        for (int i = 0; i < count; ++i)
            stream.add(received);
        SmartPtr<ZERB::IPacketReceiver> receiver(protocol->createPacketReceiver(nullptr));
        std::vector<ZERB::PacketPtr> held;
        const size_t before = heapInUse();
        for (int i = 0; i < count; ++i)
        {
            ZERB::PacketPtr packet(protocol->createOutPacket(nullptr));
            ZERB::IPacketInserter& inserter = packet->getPacketInserter();
            inserter.enterScope(names);
            inserter.insertString(0, std::string("ascii"));
            inserter.leaveScope();
            packet->finish();
            held.push_back(std::move(packet));

            ZERB::IPacket* in = nullptr;
            CPPUNIT_ASSERT(receiver->receiveData(&stream, in));
            held.emplace_back(in);
            ZERB::IPacketExtractor& extractor = in->getPacketExtractor();
            std::string text;
            extractor.enterScope(names);
            extractor.extractString(0, text);
            extractor.leaveScope();
            CPPUNIT_ASSERT_EQUAL(std::string("ascii"), text);
        }
        // Another thread of the process may have freed more than this one took meanwhile.
        const long perPacket =
            (static_cast<long>(heapInUse()) - static_cast<long>(before)) / static_cast<long>(held.size());
        CPPUNIT_ASSERT_MESSAGE(std::to_string(perPacket) + " bytes a packet", perPacket < 8192);
    }

private:
    // The heap's bytes in use (none under a sanitizer, whose allocator the figures do not see).
    static size_t heapInUse()
    {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    }

    static roadtest::ProtocolMaker jsonSides()
    {
        return [](ZERB::ICore* core) { return JsonEncoding::createPacketProtocol(core, "UTF8"); };
    }

    // The echo servant at the server and the client's reference to it.
    struct Served
    {
        explicit Served(LoopbackPair& pair) : m_pair(pair), servant(new EchoServant())
        {
            pair.server.registry->Register(servant.get(), __FILE__, __LINE__);
            echo = ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(pair.remoteTo(servant->getLocalObjectId())));
        }
        ~Served()
        {
            servant->release();
            echo = nullptr;
            m_pair.server.registry->Unregister(servant.get());
        }
        LoopbackPair& m_pair;
        SmartPtr<EchoServant> servant;
        SmartPtr<ITestEcho> echo;
    };
};

void JsonEncoding::UnitTest::registerJsonProtocolTest()
{
    selftest::registerSuite<JsonProtocolTest>("JsonProtocolTest");
}
