/*
 * Tests the intrusive smart pointers, whose count lives in the pointee itself. The helper classes
 * write their names into a log when destroyed, so a test can check both the count and the moment
 * and order of destruction. The cases cover counting, release through a base type, assignments
 * that could destroy their own source, conversions, comparisons and storage in containers.
 */
#include "Common/SmartPtr.h"
#include "Common/IRefCnt.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Records its own destruction in a log the test owns.
class Tracked : public virtual Common::IRefCnt
{
public:
    // The log is only borrowed and must outlive the object, since the destructor writes to it.
    Tracked(std::vector<std::string>* deaths, const std::string& name) : m_deaths(deaths), m_name(name) {}
    ~Tracked() override { m_deaths->push_back(m_name); }

    Common::SmartPtr<Tracked> next; // the only owner of a follower, as in a chain

private:
    std::vector<std::string>* m_deaths;
    std::string m_name;
};

class Interface : public virtual Common::IRefCnt
{
public:
    virtual int value() const = 0;
};

// Both bases inherit IRefCnt virtually, so the object has a single count, whichever base a smart
// pointer refers to it by.
class Implementation : public Interface, public Tracked
{
public:
    explicit Implementation(std::vector<std::string>* deaths) : Tracked(deaths, "impl") {}
    int value() const override { return 42; }
};

// Takes a raw pointer so that a call with a smart pointer has to go through the implicit
// conversion.
int valueThroughRaw(Interface* object)
{
    return object->value();
}

class SmartPtrTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(SmartPtrTest);
    CPPUNIT_TEST(testCountIsZeroAfterConstructionAndCopy);
    CPPUNIT_TEST(testLastReleaseDeletesThroughVirtualDestructor);
    CPPUNIT_TEST(testSelfAssignmentKeepsThePointee);
    CPPUNIT_TEST(testAssigningAPointeeOwnedOnlyByTheOldPointee);
    CPPUNIT_TEST(testConversionsAndComparisons);
    CPPUNIT_TEST(testContainersHoldOneReferencePerCopy);
    CPPUNIT_TEST_SUITE_END();

public:
    void testCountIsZeroAfterConstructionAndCopy()
    {
        // Lives on the stack, so the references added by hand below are never released: a release
        // down to zero would delete an object that new did not create.
        Tracked original(&m_deaths, "original");
        CPPUNIT_ASSERT_EQUAL(int32_t(0), original.getRefCnt());
        CPPUNIT_ASSERT_EQUAL(int32_t(1), original.addRef());
        CPPUNIT_ASSERT_EQUAL(int32_t(2), original.addRef());

        Tracked copy(original);
        // The original stands at two here, yet its copy starts at zero because nobody refers to
        // the copy yet.
        CPPUNIT_ASSERT_EQUAL(int32_t(0), copy.getRefCnt());

        copy.addRef();
        original = copy; // the count belongs to the object, not its value
        CPPUNIT_ASSERT_EQUAL(int32_t(2), original.getRefCnt());
        CPPUNIT_ASSERT_EQUAL(int32_t(1), copy.getRefCnt());

        // A factory's object: nobody owns it until the first smart pointer takes it.
        Tracked* made = new Tracked(&m_deaths, "made");
        CPPUNIT_ASSERT_EQUAL(int32_t(0), made->getRefCnt());
        Common::SmartPtr<Tracked> owner(made);
        CPPUNIT_ASSERT_EQUAL(int32_t(1), made->getRefCnt());
    }

    void testLastReleaseDeletesThroughVirtualDestructor()
    {
        {
            // The pointer knows only Interface, while the log entry is written by the destructor
            // of Tracked, the other base. The entry therefore appears only if deletion goes
            // through the virtual destructor.
            Common::SmartPtr<Interface> first(new Implementation(&m_deaths));
            CPPUNIT_ASSERT_EQUAL(int32_t(1), first->getRefCnt());
            {
                Common::SmartPtr<Interface> second(first);
                Common::SmartPtrToConst<Interface> third(first);
                // One reference each for first, second and third; the pointer to const counts like
                // the others.
                CPPUNIT_ASSERT_EQUAL(int32_t(3), first->getRefCnt());
            }
            CPPUNIT_ASSERT_EQUAL(int32_t(1), first->getRefCnt());
            CPPUNIT_ASSERT(m_deaths.empty());
        }
        CPPUNIT_ASSERT_EQUAL(std::string("impl"), deaths());
    }

    void testSelfAssignmentKeepsThePointee()
    {
        Common::SmartPtr<Tracked> p(new Tracked(&m_deaths, "self"));
        Common::SmartPtr<Tracked>& alias = p;
        p = alias;
        CPPUNIT_ASSERT_EQUAL(int32_t(1), p->getRefCnt());
        // The raw pointer carries no reference of its own. Releasing the old pointee before
        // referencing the new one would take the count from one to zero and delete the object
        // being assigned.
        p = p.get();
        CPPUNIT_ASSERT_EQUAL(int32_t(1), p->getRefCnt());
        Common::SmartPtrToConst<Tracked> c(p);
        c = c.get();
        // One reference from p and one from c.
        CPPUNIT_ASSERT_EQUAL(int32_t(2), p->getRefCnt());
        CPPUNIT_ASSERT(m_deaths.empty());
    }

    void testAssigningAPointeeOwnedOnlyByTheOldPointee()
    {
        // Walking a chain: the new pointee's only owner is a member of the old pointee, which the
        // assignment destroys. Referencing the new one first keeps it alive.
        Common::SmartPtr<Tracked> head(new Tracked(&m_deaths, "a"));
        // From here on, b is owned only by a, and c only by b.
        head->next = new Tracked(&m_deaths, "b");
        head->next->next = new Tracked(&m_deaths, "c");

        // The count of b goes from one to two when head takes it, then back to one when a dies and
        // its member next lets go. The source of the assignment is itself destroyed on the way, so
        // it must not be read after the release.
        head = head->next; // from the member smart pointer itself
        CPPUNIT_ASSERT_EQUAL(std::string("a"), deaths());
        CPPUNIT_ASSERT_EQUAL(int32_t(1), head->getRefCnt());

        // The same step without a smart pointer as source: c is held only by b, which dies in this
        // assignment.
        head = head->next.get(); // from the raw pointer
        CPPUNIT_ASSERT_EQUAL(std::string("a,b"), deaths());
        CPPUNIT_ASSERT_EQUAL(int32_t(1), head->getRefCnt());

        head = nullptr;
        CPPUNIT_ASSERT_EQUAL(std::string("a,b,c"), deaths());
        CPPUNIT_ASSERT(!head);
    }

    void testConversionsAndComparisons()
    {
        Common::SmartPtr<Implementation> impl(new Implementation(&m_deaths));
        Common::SmartPtr<Interface> asInterface(impl); // converting construction
        Common::SmartPtr<Interface> assigned;
        CPPUNIT_ASSERT(assigned == nullptr);
        assigned = impl; // converting assignment
        // One reference each from impl, asInterface and assigned.
        CPPUNIT_ASSERT_EQUAL(int32_t(3), impl->getRefCnt());

        CPPUNIT_ASSERT_EQUAL(42, valueThroughRaw(impl)); // SmartPtr<Derived> passes as Base*
        const Interface* constRaw = impl;
        Interface* raw = asInterface;
        CPPUNIT_ASSERT(constRaw == raw);

        CPPUNIT_ASSERT(asInterface == assigned);
        CPPUNIT_ASSERT(!(asInterface != assigned));
        CPPUNIT_ASSERT(asInterface == raw);
        CPPUNIT_ASSERT(raw == asInterface);
        CPPUNIT_ASSERT(asInterface != nullptr);
        CPPUNIT_ASSERT(nullptr != asInterface);
        CPPUNIT_ASSERT(asInterface.getRef() != 0);
        CPPUNIT_ASSERT(asInterface);
        CPPUNIT_ASSERT_EQUAL(42, (*asInterface).value());

        Common::SmartPtrToConst<Interface> readOnly(asInterface);
        CPPUNIT_ASSERT(readOnly == asInterface);
        CPPUNIT_ASSERT_EQUAL(42, readOnly->value());

        Common::SmartPtr<Implementation> other(new Implementation(&m_deaths));
        CPPUNIT_ASSERT(other != impl);
        // Compares a smart pointer to the derived type with a raw pointer to the base; raw still
        // points to the first object.
        CPPUNIT_ASSERT(other != raw);
    }

    void testContainersHoldOneReferencePerCopy()
    {
        Common::SmartPtr<Tracked> p(new Tracked(&m_deaths, "shared"));
        {
            std::vector<Common::SmartPtr<Tracked>> list(3, p);
            list.reserve(100); // reallocation copies and destroys: the count must come back
            std::map<int, Common::SmartPtr<Tracked>> byKey;
            // The subscript first creates an empty smart pointer and then assigns to it, so only
            // the assignment adds a reference.
            byKey[1] = p;
            byKey[2] = p;
            byKey.erase(1);
            // One from p, three from the vector and one from the map entry left after the erase,
            // which makes five.
            CPPUNIT_ASSERT_EQUAL(int32_t(5), p->getRefCnt());
        }
        CPPUNIT_ASSERT_EQUAL(int32_t(1), p->getRefCnt());
        CPPUNIT_ASSERT(m_deaths.empty());
    }

private:
    // The names of the destroyed objects, in order, comma-separated.
    std::string deaths() const
    {
        // Joined into one text so that a single comparison checks the names, their number and
        // their order.
        std::string joined;
        for (const std::string& name : m_deaths)
            joined += (joined.empty() ? "" : ",") + name;
        return joined;
    }

    // CppUnit builds a fixture object for each test, so the log starts empty. As a member it also
    // outlives the local objects that write to it.
    std::vector<std::string> m_deaths;
};

} // namespace

SELFTEST_SUITE(SmartPtrTest);
