/*
 * Checks the vtable layout of the engine interface and the behaviour of two classes that implement
 * it. A macro list of operations expands into a table whose entries hold a number, a name, a slot
 * and a callable that makes the call and notes the arguments it passed. The tests walk this table:
 * against the expected slots, through a stub placed in front of a recording engine, and against
 * the base class alone. Calls go through IVelmo references, so virtual dispatch is part of what is
 * tested.
 */
#include "EngineSuites.h"
#include "RecordingVelmo.h"
#include "q7ifc/VelmoBase.h"
#include "q7ifc/VelmoStub.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using q7ifc::IVelmo;
using q7ifc::StringRecord;
using q7ifc::Value;
using q7ifc::testing::ArgumentSource;
using q7ifc::testing::RecordingVelmo;

// The virtual slot of an operation as the compiler laid it out. In the Itanium C++ ABI a pointer to
// a virtual member function holds 1 + the slot's byte offset in the vtable.
template <class Operation>
std::ptrdiff_t slotOf(Operation operation)
{
    static_assert(sizeof(Operation) == 2 * sizeof(void*), "Itanium member function pointer");
    std::uintptr_t words[2];
    // The first word describes the function, the second is the adjustment of the this pointer,
    // which does not matter here. Copying the bytes avoids reading the pointer through an
    // unrelated type.
    std::memcpy(words, &operation, sizeof words);
    // Slot offsets are multiples of the pointer size and so even, which leaves the low bit free to
    // mark a virtual function.
    if ((words[0] & 1) == 0)
        return -1; // not virtual
    // With 8-byte pointers, a first word of 233 gives (233 - 1) / 8 = slot 29.
    return static_cast<std::ptrdiff_t>((words[0] - 1) / sizeof(void*));
}

struct Operation
{
    int number;
    const char* name;
    std::ptrdiff_t slot;
    std::function<int(IVelmo&, ArgumentSource&, std::vector<std::uint64_t>&)> call;
};

const std::vector<Operation>& operations()
{
    static const std::vector<Operation> table = {
#define ENGINE_OPERATION_ENTRY(number, name, parameters, arguments)                                                    \
    {number, #name, slotOf(&IVelmo::name),                                                                             \
     [](IVelmo& target, ArgumentSource& source, std::vector<std::uint64_t>& passed) {                                  \
         return q7ifc::testing::callWithDistinctArguments(target, &IVelmo::name, source, passed);                      \
     }},
        Q7IFC_VELMO_OPERATIONS(ENGINE_OPERATION_ENTRY)
#undef ENGINE_OPERATION_ENTRY
    };
    return table;
}

class EngineForwarderTest : public CppUnit::TestFixture
{
    CPPUNIT_TEST_SUITE(EngineForwarderTest);
    CPPUNIT_TEST(testEachOperationSitsInTheSlotOfItsNumber);
    CPPUNIT_TEST(testStubForwardsEveryOperationUnchanged);
    CPPUNIT_TEST(testBaseFailsEveryOperationAndTouchesNothing);
    CPPUNIT_TEST_SUITE_END();

public:
    void testEachOperationSitsInTheSlotOfItsNumber()
    {
        // The loop below cannot notice entries lost from the end of the list; the count does.
        CPPUNIT_ASSERT_EQUAL(std::size_t(82), operations().size());
        std::set<std::string> names;
        for (std::size_t i = 0; i < operations().size(); ++i)
        {
            const Operation& operation = operations()[i];
            CPPUNIT_ASSERT_EQUAL_MESSAGE(operation.name, static_cast<int>(i) + 1, operation.number);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(operation.name, std::ptrdiff_t(operation.number - 1), operation.slot);
            // insert gives false for a name that is already in the set, so a duplicate fails here.
            CPPUNIT_ASSERT_MESSAGE(operation.name, names.insert(operation.name).second);
        }
        // The order of the value operations: all numeric forms, then all string forms.
        CPPUNIT_ASSERT_EQUAL(std::ptrdiff_t(29), slotOf(&IVelmo::ValueSearchN));
        // Slots count from 0 and numbers from 1: slot 34 is operation 35, and the string forms
        // begin in the next slot.
        CPPUNIT_ASSERT_EQUAL(std::ptrdiff_t(34), slotOf(&IVelmo::ValueAssignMultiN));
        CPPUNIT_ASSERT_EQUAL(std::ptrdiff_t(35), slotOf(&IVelmo::ValueSearchS));
        CPPUNIT_ASSERT_EQUAL(std::ptrdiff_t(81), slotOf(&IVelmo::ThreadDetach));
    }

    void testStubForwardsEveryOperationUnchanged()
    {
        RecordingVelmo engine;
        q7ifc::VelmoStub stub;
        // The engine is declared before the stub and so destroyed after it, which keeps this
        // pointer valid for the stub's whole life.
        stub.m_Interface = &engine;
        IVelmo& forwarder = stub;
        for (const Operation& operation : operations())
        {
            ArgumentSource source;
            std::vector<std::uint64_t> passed;
            // Without this, calls[0] below would still be the first operation's call.
            engine.calls.clear();
            const int result = operation.call(forwarder, source, passed);
            // The expected result differs per operation, 1035 for number 35, so a lost or mixed-up
            // return value is noticed.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(operation.name, 1000 + operation.number, result);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(operation.name, std::size_t(1), engine.calls.size());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(operation.name, operation.number, engine.calls[0].operation);
            CPPUNIT_ASSERT_MESSAGE(operation.name, passed == engine.calls[0].arguments);
        }
    }

    void testBaseFailsEveryOperationAndTouchesNothing()
    {
        q7ifc::VelmoBase engine;
        for (const Operation& operation : operations())
        {
            ArgumentSource source;
            std::vector<std::uint64_t> passed;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(operation.name, 0, operation.call(engine, source, passed));
            // The source is new for each operation, so a change is blamed on the operation named
            // in the message.
            CPPUNIT_ASSERT_MESSAGE(operation.name, source.untouched());
        }
    }
};

} // namespace

void q7ifc::UnitTest::registerEngineForwarderTest()
{
    selftest::registerSuite<EngineForwarderTest>("EngineForwarderTest");
}
