// The shape and the edges of generated interface code, without a connection.
#include "BinaryTestSupport.h"
#include "DispatchTestSupport.h"
#include "PacketRoadSupport.h"

#include "Common/SmartPtr.h"
#include "ZERB/MethodNotFoundException.h"
#include "ZERB/TimeOutException.h"
#include "ZERB/core/RemoteObject.h"
#include "internals/ObjectStoreSkel.h"
#include "internals/ObjectStoreStub.h"
#include "selftest/SuiteRegistry.h"
#include "zerbtest/TestEchoStub.h"

#include <cppunit/extensions/HelperMacros.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

using Common::SmartPtr;

namespace {

// Overrides getObjectId alone; the heartbeat and getVersion methods the tests ask about are
// inherited from the skeleton.
class ObjectStoreServant : public internals::ObjectStoreSkeleton
{
public:
    int getObjectId(wchar_t const*) override { return 0; }
};

// Copies a table of names up to its end mark, an entry whose first character is the terminating
// zero. There is no null check and no length, so a table without that entry would be read past its
// end. A table that starts with the mark gives an empty vector.
std::vector<std::string> namesOf(char const** table)
{
    std::vector<std::string> names;
    for (; **table; ++table)
        names.push_back(*table);
    return names;
}

} // namespace

class GeneratedCodeTest : public CppUnit::TestFixture
{
    // CppUnit runs what is listed here, each test on a fixture object of its own; a test method
    // left out of the list compiles but does not run.
    CPPUNIT_TEST_SUITE(GeneratedCodeTest);
    CPPUNIT_TEST(testMethodIdsNamesAndVersions);
    CPPUNIT_TEST(testUnknownMethodsReadAndWriteNothing);
    CPPUNIT_TEST(testIdentityOfStubsAndSkeletons);
    CPPUNIT_TEST(testClosedConnectionFailsTwoWayCallsOnly);
    CPPUNIT_TEST(testHostileRecordCountCostsNoMemory);
    CPPUNIT_TEST_SUITE_END();

public:
    // Asks servants of two interfaces for ids by name, then compares the generated name tables and
    // version texts with fixed values. The same name can be known to one servant and unknown to
    // the other: "echo" is 2 on the echo servant and not found on the store.
    void testMethodIdsNamesAndVersions()
    {
        SmartPtr<ObjectStoreServant> store(new ObjectStoreServant());
        SmartPtr<roadtest::EchoServant> echo(new roadtest::EchoServant());
        const struct
        {
            ZERB::ISkeletonObject* servant;
            const char* name;
            int id; // -1: not found
        } cases[] = {
            {store.get(), "heartbeat", 0},   {store.get(), "getVersion", 1}, {store.get(), "getObjectId", 2},
            {store.get(), "echo", -1},       {echo.get(), "echo", 2},        {echo.get(), "count", 7},
            {echo.get(), "getObjectId", -1}, {echo.get(), "", -1},
        };
        for (const auto& c : cases)
        {
            if (c.id >= 0)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.id, c.servant->getMethodId(c.name));
                continue;
            }
            try
            {
                c.servant->getMethodId(c.name);
                // CPPUNIT_FAIL throws a CppUnit exception that is not a std::runtime_error, so the
                // catch below does not swallow it and the test fails as meant.
                CPPUNIT_FAIL(std::string(c.name) + " was found");
            }
            catch (const std::runtime_error& e)
            {
                CPPUNIT_ASSERT_EQUAL(std::string("method name not found"), std::string(e.what()));
            }
        }

        namespace store_ids = internals::ObjectStoreIds::Method;
        namespace echo_ids = zerbtest::TestEchoIds::Method;
        CPPUNIT_ASSERT(namesOf(store_ids::getObjectId::InArg::Names) == std::vector<std::string>({"objectName"}));
        CPPUNIT_ASSERT(namesOf(store_ids::getObjectId::OutArg::Names) == std::vector<std::string>({"returnValue"}));
        CPPUNIT_ASSERT(namesOf(store_ids::heartbeat::OutArg::Names).empty());
        CPPUNIT_ASSERT(namesOf(store_ids::getVersion::OutArg::Names) == std::vector<std::string>({"returnValue"}));
        // "pair" stands in both tables of swap because it travels in and back out, while "other"
        // only goes in. The return value takes the last place, after the arguments that come back.
        CPPUNIT_ASSERT(namesOf(echo_ids::swap::InArg::Names) == std::vector<std::string>({"pair", "other"}));
        CPPUNIT_ASSERT(namesOf(echo_ids::swap::OutArg::Names) == std::vector<std::string>({"pair", "returnValue"}));
        CPPUNIT_ASSERT(namesOf(echo_ids::fail::OutArg::Names).empty());
        CPPUNIT_ASSERT(namesOf(zerbtest::EchoBatchIds::Field::Names) == std::vector<std::string>({"label", "pairs"}));
        CPPUNIT_ASSERT_EQUAL(2, store_ids::Info::getObjectId.id);
        CPPUNIT_ASSERT_EQUAL(std::string("getObjectId"), std::string(store_ids::Info::getObjectId.name));

        // The store's version is pinned to its exact text, so a change of it has to be made here
        // too. The echo version is checked for its form only: 40 lower-case hexadecimal digits.
        CPPUNIT_ASSERT(store->getVersion() == L"8d77413993898bdbeb43d1e0dd872278438a1ee9");
        CPPUNIT_ASSERT_EQUAL(std::string("ObjectStore"), std::string(store->getActivateLogName()));
        const std::wstring echoVersion = zerbtest::ITestEcho::VersionString;
        CPPUNIT_ASSERT_EQUAL(size_t(40), echoVersion.size());
        CPPUNIT_ASSERT(echoVersion.find_first_not_of(L"0123456789abcdef") == std::wstring::npos);
    }

    // Both calls share the incoming packet, so the checks at the end cover the two together. Id 7
    // is unknown to the store and makes invokePacket throw. Id 2 is getObjectId, which returns a
    // value; sent as a notification it is dropped without an exception and without its argument
    // being read.
    void testUnknownMethodsReadAndWriteNothing()
    {
        SmartPtr<ObjectStoreServant> store(new ObjectStoreServant());
        dispatchtest::NamedFieldProtocol protocol;
        ZERB::PacketPtr in(protocol.createOutPacket(nullptr));
        ZERB::PacketPtr out(protocol.createOutPacket(nullptr));
        auto& fieldsIn = static_cast<dispatchtest::NamedFieldPacket&>(*in);
        auto& fieldsOut = static_cast<dispatchtest::NamedFieldPacket&>(*out);
        CPPUNIT_ASSERT_THROW(store->invokePacket(7, fieldsIn, fieldsOut), ZERB::MethodNotFoundException);
        store->notifyPacket(2, fieldsIn);
        CPPUNIT_ASSERT(fieldsIn.reads.empty());
        CPPUNIT_ASSERT(fieldsOut.fields.empty());
    }

    // Sameness of stubs goes by what they refer to, not by pointer: a and b wrap separate remote
    // objects that both carry id 5, and c carries id 6. Servants are the same only as themselves,
    // so two of one class differ, and a stub never matches a servant here, whichever side is
    // asked.
    void testIdentityOfStubsAndSkeletons()
    {
        CPPUNIT_ASSERT(zerbtest::ITestEcho::narrow(nullptr) == nullptr);
        SmartPtr<zerbtest::ITestEcho> a(
            zerbtest::ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(new ZERB::RemoteObject(5, nullptr))));
        SmartPtr<zerbtest::ITestEcho> b(
            zerbtest::ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(new ZERB::RemoteObject(5, nullptr))));
        SmartPtr<zerbtest::ITestEcho> c(
            zerbtest::ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(new ZERB::RemoteObject(6, nullptr))));
        SmartPtr<roadtest::EchoServant> servant(new roadtest::EchoServant());
        SmartPtr<roadtest::EchoServant> other(new roadtest::EchoServant());
        CPPUNIT_ASSERT(a->refersToSameObject(b.get()));
        CPPUNIT_ASSERT(!a->refersToSameObject(c.get()));
        CPPUNIT_ASSERT(!a->refersToSameObject(nullptr));
        CPPUNIT_ASSERT(!a->refersToSameObject(servant.get()));
        CPPUNIT_ASSERT(servant->refersToSameObject(static_cast<ZERB::IObject*>(servant.get())));
        CPPUNIT_ASSERT(!servant->refersToSameObject(static_cast<ZERB::IObject*>(other.get())));
        CPPUNIT_ASSERT(!servant->refersToSameObject(a.get()));
        CPPUNIT_ASSERT_EQUAL(5, a->getLocalObjectId());
    }

    // The remote object has a null connection. The one-way call must return normally, since an
    // exception from it would leave the test uncaught and fail it; the two-way call has an answer
    // to wait for and must throw.
    void testClosedConnectionFailsTwoWayCallsOnly()
    {
        SmartPtr<zerbtest::ITestEcho> echo(
            zerbtest::ITestEcho::narrow(SmartPtr<ZERB::IRemoteObject>(new ZERB::RemoteObject(5, nullptr))));
        echo->notify(nullptr, L"goes nowhere, quietly");
        try
        {
            echo->echo(L"x");
            CPPUNIT_FAIL("a two-way call without a connection returned");
        }
        catch (const ZERB::TimeOutException& e)
        {
            CPPUNIT_ASSERT_EQUAL(std::string("Connection to remote object has been terminated"), std::string(e.what()));
        }
    }

    void testHostileRecordCountCostsNoMemory()
    {
        // A batch that claims 2^40 pairs and carries one.
        zerbtest::EchoPair pair;
        pair.number = 1;
        // The fields are written one by one rather than from an EchoBatch, so that the count in
        // the header and the number of elements can disagree. Indexes 0 and 1 are the places of
        // "label" and "pairs" in the name table.
        const binarytest::Bytes bytes = binarytest::store([&](ZERB::IPacketInserter& out) {
            out.enterScope(zerbtest::EchoBatchIds::Field::Names);
            out.insertString(0, std::string("hostile"));
            out.insertRecordSequenceHeader(1, 1UL << 40);
            out.insertRecordSequenceElem(pair);
            out.leaveScope();
        });
        zerbtest::EchoBatch batch;
        const auto start = std::chrono::steady_clock::now();
        // Any std::exception will do here, so the two checks that follow carry the rest: the
        // refusal comes within two seconds, too short for working through 2^40 elements, and pairs
        // stays empty although the one pair sent was complete.
        CPPUNIT_ASSERT_THROW(binarytest::load(bytes, [&](ZERB::IPacketExtractor& in) { batch.extractSelf(in); }),
                             std::exception);
        CPPUNIT_ASSERT(std::chrono::steady_clock::now() - start < std::chrono::seconds(2));
        CPPUNIT_ASSERT(batch.pairs.empty());
    }
};

SELFTEST_SUITE(GeneratedCodeTest);
