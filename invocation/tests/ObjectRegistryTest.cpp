/*
 * Checks how an object registry hands out ids, keeps a record for each active servant and lets
 * servants go. Registering gives a servant its id and core through setLocalObjectId and stores its
 * name with the file and line of activation. The tests read the results back from the servant,
 * from a copied record, from the text of a refusal or from captured log lines. A registry that
 * goes away with servants still in it logs warnings, so the tests unregister what they registered,
 * except the last one, which is about those warnings.
 */
#include "BinaryTestSupport.h"

#include "Common/SmartPtr.h"
#include "ZERB/ISkeletonObject.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/core/ObjectRegistry.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <string>

using Common::SmartPtr;
using ZERB::ActivatedSkeleton;
using ZERB::ObjectRegistry;

namespace {

// A servant as the registry sees it: it keeps the id and core it is given.
class TestServant : public ZERB::ISkeletonObject
{
public:
    // The id 0 stands for "not registered yet", and tests check that a refused servant still has
    // it. The name is kept as a bare pointer, so it must outlive the servant; the tests pass
    // literals.
    explicit TestServant(const char* name) : m_name(name), m_id(0) {}

    void deactivate() override {}
    // Returns a borrowed pointer, which is null before registration and also after it when the
    // registry was built with a null core.
    ZERB::ICore* getCore() const override { return m_core.get(); }
    ZERB::LocalObjectId_t const& getLocalObjectId() const override { return m_id; }
    char const* getActivateLogName() const override { return m_name; }
    void heartbeat() override {}
    bool refersToSameObject(ZERB::ISkeletonObject const* other) const override { return other == this; }
    bool hasValidObjectId() const override { return m_id != 0; }
    void notifyPacket(ZERB::MethodId_t const&, ZERB::IPacketExtractor&) override {}
    void invokePacket(ZERB::MethodId_t const&, ZERB::IPacketExtractor&, ZERB::IPacketInserter&) override {}
    void setLocalObjectId(ZERB::LocalObjectId_t const& id, ZERB::ICore* core) override
    {
        m_id = id;
        m_core = core;
    }
    ZERB::MethodId_t getMethodId(char const*) const override { return -1; }

private:
    const char* m_name;
    ZERB::LocalObjectId_t m_id;
    // Keeps the core alive until setLocalObjectId is called again or the servant is destroyed;
    // leaving the registry doesn't touch it in this class.
    SmartPtr<ZERB::ICore> m_core;
};

using Servant = SmartPtr<TestServant>;

// The text of the InvalidUseException that action throws; fails when it throws none.
std::string refusal(const std::function<void()>& action)
{
    // Only InvalidUseException is turned into text. Another exception passes through and fails the
    // calling test.
    try
    {
        action();
    }
    catch (const ZERB::InvalidUseException& e)
    {
        return e.what();
    }
    CPPUNIT_FAIL("nothing was refused");
    // Not reached, since CPPUNIT_FAIL throws; it gives the function a return value on every path.
    return std::string();
}

} // namespace

// Each test that needs a registry builds its own, so automatic ids start at 1 again and can be
// written as plain numbers.
class ObjectRegistryTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(ObjectRegistryTest);
    CPPUNIT_TEST(testIdsCountUpAndAreNeverReused);
    CPPUNIT_TEST(testObjectStoreIdLeavesTheCounterAlone);
    CPPUNIT_TEST(testExplicitIdInTheCountersWayUsesUpThatId);
    CPPUNIT_TEST(testServantIsActivatedOnlyOnce);
    CPPUNIT_TEST(testUnregisteringTwiceIsRefused);
    CPPUNIT_TEST(testLookupCopiesTheRecordWithItsOwnReference);
    CPPUNIT_TEST(testDescriptions);
    CPPUNIT_TEST(testReleasedRegistryListsAndReleasesActiveServants);
    CPPUNIT_TEST_SUITE_END();

public:
    // Ids come from a counter that never goes back: the first two servants get 1 and 2, and the
    // third gets 3 although 1 was given up before it was registered.
    void testIdsCountUpAndAreNeverReused()
    {
        SmartPtr<binarytest::TestCore> core = new binarytest::TestCore();
        SmartPtr<ObjectRegistry> registry = new ObjectRegistry(core);
        Servant first = new TestServant("Echo"), second = new TestServant("Echo"), third = new TestServant("Echo");
        // The capture must be in place before the first Register, and at debug level, because that
        // is the level registrations are logged at.
        selftest::LogCapture capture("ZERB.Core.ObjectRegistry", log4cxx::Level::getDebug());
        registry->Register(first, "a.cpp", 10);
        registry->Register(second, nullptr, 0);
        registry->Unregister(first);
        registry->Register(third, "c.cpp", 30);
        CPPUNIT_ASSERT_EQUAL(1, first->getLocalObjectId());
        CPPUNIT_ASSERT_EQUAL(2, second->getLocalObjectId());
        CPPUNIT_ASSERT_EQUAL(3, third->getLocalObjectId());
        CPPUNIT_ASSERT(first->getCore() == core.get() && third->getCore() == core.get());
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getDebug(),
                                                      "registering object with objectId='1' and name 'Echo' "
                                                      "activated from a.cpp(10)"));
        // A null file is allowed and is printed as empty text, which leaves just the line number
        // in brackets.
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getDebug(),
                                                      "registering object with objectId='2' and name 'Echo' "
                                                      "activated from (0)"));
        registry->Unregister(second);
        registry->Unregister(third);
    }

    // Registering under an explicit id of -1 doesn't move the counter, so the next servant without
    // an explicit id still gets 1.
    void testObjectStoreIdLeavesTheCounterAlone()
    {
        SmartPtr<ObjectRegistry> registry = new ObjectRegistry(nullptr);
        Servant store = new TestServant("ObjectStore"), again = new TestServant("ObjectStore");
        Servant servant = new TestServant("Echo");
        registry->Register(-1, store, "Core.cpp", 12);
        registry->Register(servant, "a.cpp", 1);
        CPPUNIT_ASSERT_EQUAL(1, servant->getLocalObjectId());

        // The message describes the servant that holds the id, with Core.cpp(12), not the refused
        // one from Other.cpp(99).
        CPPUNIT_ASSERT_EQUAL(std::string("object with id'-1' and name 'ObjectStore' was already activated from "
                                         "Core.cpp(12)"),
                             refusal([&] { registry->Register(-1, again, "Other.cpp", 99); }));
        // The refusal comes before the servant is given the id, so it is left as it was.
        CPPUNIT_ASSERT_EQUAL(0, again->getLocalObjectId());
        ActivatedSkeleton record;
        CPPUNIT_ASSERT(registry->getActivatedSkeleton(-1, record));
        // The failed attempt has not replaced the record: -1 still leads to the first servant.
        CPPUNIT_ASSERT(record.getServant() == store.get());
        registry->Unregister(store);
        registry->Unregister(servant);
    }

    // An explicit id can occupy a number the counter has yet to reach. Here 1 is taken by hand,
    // the automatic registration draws 1 and is refused, and the draw is not undone, so the same
    // call succeeds with 2 the second time.
    void testExplicitIdInTheCountersWayUsesUpThatId()
    {
        SmartPtr<ObjectRegistry> registry = new ObjectRegistry(nullptr);
        Servant early = new TestServant("Early"), servant = new TestServant("Echo");
        registry->Register(1, early, "f.cpp", 3);
        CPPUNIT_ASSERT_EQUAL(std::string("object with id'1' and name 'Early' was already activated from f.cpp(3)"),
                             refusal([&] { registry->Register(servant, "a.cpp", 1); }));
        // Still 0, which is why the same servant can be registered again below.
        CPPUNIT_ASSERT_EQUAL(0, servant->getLocalObjectId());
        registry->Register(servant, "a.cpp", 1);
        CPPUNIT_ASSERT_EQUAL(2, servant->getLocalObjectId());
        registry->Unregister(early);
        registry->Unregister(servant);
    }

    // A servant can be registered once in its life. After Unregister it is refused with the same
    // text as while it was active, so a new activation needs a new servant.
    void testServantIsActivatedOnlyOnce()
    {
        SmartPtr<ObjectRegistry> registry = new ObjectRegistry(nullptr);
        Servant servant = new TestServant("Echo"), other = new TestServant("Echo");
        const std::string text = "ObjectRegistry::Register: 'hostedObject' was already registered";
        registry->Register(servant, "a.cpp", 1);
        CPPUNIT_ASSERT_EQUAL(text, refusal([&] { registry->Register(servant, "a.cpp", 1); }));
        registry->Unregister(servant);
        CPPUNIT_ASSERT_EQUAL(text, refusal([&] { registry->Register(servant, "a.cpp", 1); }));
        // Refusals take no id.
        registry->Register(other, "b.cpp", 2);
        // The refusals came before an id was drawn: after 1 the next is 2, in spite of two failed
        // calls. A clash with an occupied id, by contrast, does use up a number.
        CPPUNIT_ASSERT_EQUAL(2, other->getLocalObjectId());
        registry->Unregister(other);
    }

    // A servant that has left and one that never joined are refused alike, since neither is found
    // in the map: the first still carries id 1, the other has 0.
    void testUnregisteringTwiceIsRefused()
    {
        SmartPtr<ObjectRegistry> registry = new ObjectRegistry(nullptr);
        Servant servant = new TestServant("Echo"), never = new TestServant("Echo");
        registry->Register(servant, "a.cpp", 1);
        registry->Unregister(servant);
        const std::string text = "ObjectRegistry::Unregister: 'objID' does not exist in map";
        CPPUNIT_ASSERT_EQUAL(text, refusal([&] { registry->Unregister(servant); }));
        CPPUNIT_ASSERT_EQUAL(text, refusal([&] { registry->Unregister(never); }));
        // The servant keeps its id after leaving the registry.
        CPPUNIT_ASSERT_EQUAL(1, servant->getLocalObjectId());
    }

    void testLookupCopiesTheRecordWithItsOwnReference()
    {
        SmartPtr<ObjectRegistry> registry = new ObjectRegistry(nullptr);
        Servant servant = new TestServant("Echo");
        registry->Register(servant, nullptr, 7);

        // Filled with values of its own to show that a failed lookup returns false and leaves the
        // caller's record unchanged. Id 2 is unknown because one servant has been registered so
        // far.
        ActivatedSkeleton untouched(42, "Other", "o.cpp", 5, nullptr);
        CPPUNIT_ASSERT(!registry->getActivatedSkeleton(2, untouched));
        CPPUNIT_ASSERT_EQUAL(std::string("'Other'(42), activated from o.cpp(5)"), untouched.getDesc());

        ActivatedSkeleton record;
        CPPUNIT_ASSERT(registry->getActivatedSkeleton(1, record));
        CPPUNIT_ASSERT_EQUAL(1, record.getObjectId());
        CPPUNIT_ASSERT_EQUAL(std::string("Echo"), record.getActivationName());
        // The file was registered as null and reads back as an empty string.
        CPPUNIT_ASSERT_EQUAL(std::string(""), record.getFile());
        CPPUNIT_ASSERT_EQUAL(7, record.getLine());
        // A dispatcher that holds the copy keeps the servant while another thread unregisters it.
        registry->Unregister(servant);
        CPPUNIT_ASSERT(record.getServant() == servant.get());
        // One reference is the test's own and one is the record's. The registry's is gone, or the
        // count would be 3.
        CPPUNIT_ASSERT_EQUAL(2, servant->getRefCnt());
        CPPUNIT_ASSERT(!registry->getActivatedSkeleton(1, record));
    }

    void testDescriptions()
    {
        struct Case
        {
            const char* file;
            int line;
            const char* desc;
        };
        const Case cases[] = {
            {"F", 12, "'Echo'(3), activated from F(12)"},
            {"F", 1, "'Echo'(3), activated from F(1)"},
            {"F", 0, "'Echo'(3)"},
            {"F", -1, "'Echo'(3)"},
            {"", 5, "'Echo'(3), activated from (5)"},
        };
        for (const Case& c : cases)
            CPPUNIT_ASSERT_EQUAL(std::string(c.desc), ActivatedSkeleton(3, "Echo", c.file, c.line, nullptr).getDesc());
        // A default record has an empty name, id 0 and no place of activation to show.
        CPPUNIT_ASSERT_EQUAL(std::string("''(0)"), ActivatedSkeleton().getDesc());
    }

    // Destroying a registry logs a warning with the number of servants still active, then one line
    // for each of them, and gives up its references to them.
    void testReleasedRegistryListsAndReleasesActiveServants()
    {
        Servant first = new TestServant("Echo"), second = new TestServant("Store");
        {
            SmartPtr<ObjectRegistry> registry = new ObjectRegistry(nullptr);
            registry->Register(first, "a.cpp", 10);
            registry->Register(second, nullptr, 0);
            // The test's reference and the registry's.
            CPPUNIT_ASSERT_EQUAL(2, first->getRefCnt());
            selftest::LogCapture capture("ZERB.Core.ObjectRegistry", log4cxx::Level::getWarn());
            // This was the last reference to the registry, so it is destroyed here, while the
            // capture is still listening.
            registry = nullptr;
            const auto lines = capture.lines();
            // One heading and two servants make three lines, with the servants in the order of
            // their ids.
            CPPUNIT_ASSERT_EQUAL(size_t(3), lines.size());
            CPPUNIT_ASSERT_EQUAL(std::string("while terminating the following 2 HostedObjects(s) were active:"),
                                 lines[0].message);
            CPPUNIT_ASSERT_EQUAL(std::string("still active: '1' and name 'Echo' activated from a.cpp(10)"),
                                 lines[1].message);
            CPPUNIT_ASSERT_EQUAL(std::string("still active: '2' and name 'Store' activated from (0)"),
                                 lines[2].message);
        }
        // Back to the test's own reference, so the registry has released its servants and not just
        // listed them.
        CPPUNIT_ASSERT_EQUAL(1, first->getRefCnt());
        CPPUNIT_ASSERT_EQUAL(1, second->getRefCnt());

        // An empty registry goes without a word.
        selftest::LogCapture capture("ZERB.Core.ObjectRegistry", log4cxx::Level::getWarn());
        SmartPtr<ObjectRegistry> empty = new ObjectRegistry(nullptr);
        empty = nullptr;
        CPPUNIT_ASSERT(capture.lines().empty());
    }
};

SELFTEST_SUITE(ObjectRegistryTest);
