#include "BinaryTestSupport.h"
#include "DispatchTestSupport.h"

#include "BinaryEncoding/InternalException.h"
#include "ZERB/core/DispatchInfoHack.h"

#include <cppunit/extensions/HelperMacros.h>

#include "selftest/SuiteRegistry.h"

#include <functional>
#include <map>
#include <string>

using binarytest::Bytes;
using ZERB::DispatchInfoHack;

namespace {

DispatchInfoHack invokeHeader()
{
    DispatchInfoHack header;
    header.type = DispatchInfoHack::typeInvoke;
    header.invoke.objectId = 7;
    header.invoke.methodId = 3;
    header.invoke.completionHandlerId = 2;
    return header;
}

DispatchInfoHack notifyHeader()
{
    DispatchInfoHack header;
    header.type = DispatchInfoHack::typeNotify;
    header.notify.objectId = 7;
    header.notify.methodId = 3;
    return header;
}

DispatchInfoHack resultHeader()
{
    DispatchInfoHack header;
    header.type = DispatchInfoHack::typeResult;
    header.result.completionHandlerId = 0x01020304;
    return header;
}

DispatchInfoHack errorHeader()
{
    DispatchInfoHack header;
    header.type = DispatchInfoHack::typeError;
    header.error.completionHandlerId = 2;
    header.error.errorCode = -1;
    header.error.errorMsg = L"gone";
    return header;
}

DispatchInfoHack invokeByNameHeader()
{
    DispatchInfoHack header;
    header.type = DispatchInfoHack::typeInvokeByName;
    header.invokeSA.objectId = -1;
    header.invokeSA.methodName = "getObjectId";
    header.invokeSA.completionHandlerId = 5;
    return header;
}

DispatchInfoHack notifyByNameHeader()
{
    DispatchInfoHack header;
    header.type = DispatchInfoHack::typeNotifyByName;
    header.notifySA.objectId = 1;
    header.notifySA.methodName = "go";
    return header;
}

DispatchInfoHack unknownHeader()
{
    DispatchInfoHack header;
    header.type = 0x10;
    header.invoke.objectId = 9; // not the selected member, so it never travels
    return header;
}

// Every field that may travel, so one comparison shows a whole decoded header.
std::string describe(const DispatchInfoHack& h)
{
    std::wstring message = h.error.errorMsg;
    return "type " + std::to_string(h.type) + "; error " + std::to_string(h.error.completionHandlerId) + " " +
           std::to_string(h.error.errorCode) + " " + std::string(message.begin(), message.end()) + "; result " +
           std::to_string(h.result.completionHandlerId) + "; notify " + std::to_string(h.notify.objectId) + " " +
           std::to_string(h.notify.methodId) + "; invoke " + std::to_string(h.invoke.objectId) + " " +
           std::to_string(h.invoke.methodId) + " " + std::to_string(h.invoke.completionHandlerId) + "; notifyS " +
           std::to_string(h.notifySA.objectId) + " " + h.notifySA.methodName + "; invokeS " +
           std::to_string(h.invokeSA.objectId) + " " + h.invokeSA.methodName + " " +
           std::to_string(h.invokeSA.completionHandlerId);
}

Bytes binaryBody(const DispatchInfoHack& header)
{
    return binarytest::store([&](ZERB::IPacketInserter& out) { header.insertHeader(out); });
}

DispatchInfoHack decodeBinary(const Bytes& body)
{
    DispatchInfoHack header;
    binarytest::load(body, [&](ZERB::IPacketExtractor& in) { header.extractHeader(in); });
    return header;
}

struct Case
{
    const char* name;
    DispatchInfoHack (*make)();
    const char* binary; // the body bytes, in hex
    std::map<std::string, std::string> named;
};

const Case cases[] = {
    {"invoke",
     invokeHeader,
     "49 07 00 00 00 03 00 00 00 02 00 00 00",
     {{"Dispatch.type", "73"},
      {"Dispatch.invoke.objectId", "7"},
      {"Dispatch.invoke.methodId", "3"},
      {"Dispatch.invoke.completionHandlerId", "2"}}},
    {"notify",
     notifyHeader,
     "4E 07 00 00 00 03 00 00 00",
     {{"Dispatch.type", "78"}, {"Dispatch.notify.objectId", "7"}, {"Dispatch.notify.methodId", "3"}}},
    {"result",
     resultHeader,
     "52 04 03 02 01",
     {{"Dispatch.type", "82"}, {"Dispatch.result.completionHandlerId", "16909060"}}},
    {"error",
     errorHeader,
     "45 02 00 00 00 FF FF FF FF 04 00 00 00 00 00 00 00 67 6F 6E 65",
     {{"Dispatch.type", "69"},
      {"Dispatch.error.completionHandlerId", "2"},
      {"Dispatch.error.errorCode", "-1"},
      {"Dispatch.error.errorMsg", "gone"}}},
    {"invoke by name",
     invokeByNameHeader,
     "9C FF FF FF FF 0B 00 00 00 00 00 00 00 67 65 74 4F 62 6A 65 63 74 49 64 05 00 00 00",
     {{"Dispatch.type", "156"},
      {"Dispatch.invokeS.objectId", "-1"},
      {"Dispatch.invokeS.methodName", "getObjectId"},
      {"Dispatch.invokeS.completionHandlerId", "5"}}},
    {"notify by name",
     notifyByNameHeader,
     "A1 01 00 00 00 02 00 00 00 00 00 00 00 67 6F",
     {{"Dispatch.type", "161"}, {"Dispatch.notifyS.objectId", "1"}, {"Dispatch.notifyS.methodName", "go"}}},
    {"unknown type", unknownHeader, "10", {{"Dispatch.type", "16"}}},
};

} // namespace

class DispatchHeaderTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(DispatchHeaderTest);
    CPPUNIT_TEST(testBinaryBodyHoldsTheTypeAndOnlyTheSelectedMember);
    CPPUNIT_TEST(testNamedEncodingPlacesTheHeaderUnderDispatch);
    CPPUNIT_TEST(testEveryTypeDecodesToWhatWasWritten);
    CPPUNIT_TEST(testUnknownTypeReadsTheTypeByteOnly);
    CPPUNIT_TEST_SUITE_END();

public:
    void testBinaryBodyHoldsTheTypeAndOnlyTheSelectedMember()
    {
        for (const Case& c : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, std::string(c.binary), binarytest::hex(binaryBody(c.make())));
        CPPUNIT_ASSERT_EQUAL(size_t(5), binaryBody(resultHeader()).size());
        CPPUNIT_ASSERT_EQUAL(size_t(13), binaryBody(invokeHeader()).size());
        CPPUNIT_ASSERT_EQUAL(size_t(9), binaryBody(notifyHeader()).size());
    }

    void testNamedEncodingPlacesTheHeaderUnderDispatch()
    {
        for (const Case& c : cases)
        {
            dispatchtest::NamedFieldProtocol protocol;
            ZERB::PacketPtr packet(protocol.createOutPacket(nullptr));
            c.make().insertHeader(packet->getPacketInserter());
            auto& named = static_cast<dispatchtest::NamedFieldPacket&>(*packet);
            CPPUNIT_ASSERT_MESSAGE(c.name, c.named == named.fields);
        }
    }

    void testEveryTypeDecodesToWhatWasWritten()
    {
        for (const Case& c : cases)
        {
            if (c.make().type == 0x10)
                continue; // its unselected member stays behind; see the next test
            const std::string written = describe(c.make());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, written, describe(decodeBinary(binaryBody(c.make()))));

            dispatchtest::NamedFieldProtocol protocol;
            ZERB::PacketPtr packet(protocol.createOutPacket(nullptr));
            c.make().insertHeader(packet->getPacketInserter());
            DispatchInfoHack decoded;
            decoded.extractHeader(packet->getPacketExtractor());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, written, describe(decoded));
        }
    }

    void testUnknownTypeReadsTheTypeByteOnly()
    {
        // A lone type byte is a whole header when the type selects nothing ...
        DispatchInfoHack typeOnly;
        typeOnly.type = 0x10;
        CPPUNIT_ASSERT_EQUAL(describe(typeOnly), describe(decodeBinary({0x10})));

        dispatchtest::NamedFieldProtocol protocol;
        ZERB::PacketPtr packet(protocol.createOutPacket(nullptr));
        auto& named = static_cast<dispatchtest::NamedFieldPacket&>(*packet);
        named.fields = {{"Dispatch.type", "16"}, {"Dispatch.invoke.objectId", "9"}};
        DispatchInfoHack fromNamed;
        fromNamed.extractHeader(named);
        CPPUNIT_ASSERT(named.reads == std::vector<std::string>{"Dispatch.type"});
        CPPUNIT_ASSERT_EQUAL(0, fromNamed.invoke.objectId);

        // ... while a known type goes on to read its member.
        CPPUNIT_ASSERT_THROW(decodeBinary({0x52}), BinaryEncoding::InternalException);
    }
};

SELFTEST_SUITE(DispatchHeaderTest);
