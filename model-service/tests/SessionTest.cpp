// The session's suite over the in-memory engine: opening and closing the test project.
#include "ServiceSuites.h"
#include "UnitBaseTest.h"

#include "q7rapilib/ElementSpace.h"
#include "q7rapilib/Procedure.h"

#include "MockVelmo/VelmoInterface.h"

#include "selftest/SuiteRegistry.h"

#include "Common/Logging.h"

#include <cppunit/extensions/HelperMacros.h>

#include <string>
#include <vector>

namespace q7rapilib {

namespace {

// Keeps the element numbers of the last reply.
class NumbersCallback : public virtual RAPI::ElementSpaceCallBackSkeleton
{
public:
    void onElementNames(int const&, int const&, int const&, std::vector<std::string> const&,
                        RAPI::Status const&) override
    {
    }
    void newElementNumbers(int const&, std::vector<int> const& nrs, RAPI::Status const& status) override
    {
        // Each reply replaces the numbers of the one before, so a test has to read them before it
        // asks for more.
        numbers = nrs;
        flags = status.flags;
    }

    std::vector<int> numbers;
    // Stays -1 until a reply has come, so a missing reply is not taken for a successful one.
    int flags = -1;
};

// Puts a space behind each name, the last one included: T and P give "T P ", and an empty list
// gives an empty string. The expected texts in the tests depend on this.
std::string names(const std::vector<RAPI::DataChange>& changes)
{
    std::string joined;
    for (const RAPI::DataChange& change : changes)
        joined += change.DataName + " ";
    return joined;
}

std::string names(const std::vector<std::string>& spaces)
{
    std::string joined;
    for (const std::string& name : spaces)
        joined += name + " ";
    return joined;
}

} // namespace

// The tests look from both sides: at what the session returns, and at the in-memory engine behind
// m_Velmo, which counts deletions per handle. A handle that is leaked or deleted twice shows there
// even when the session's answers look right.
class SessionTest : public UnitBaseTest
{
    CPPUNIT_TEST_SUITE(SessionTest);
    CPPUNIT_TEST(testClose);
    CPPUNIT_TEST(testOpenProjectTwice);
    CPPUNIT_TEST(testGetData);
    CPPUNIT_TEST(testGetDataRefusesMisfits);
    CPPUNIT_TEST(testGetProcedure);
    CPPUNIT_TEST(testGetElementspace);
    CPPUNIT_TEST(testGetChanged);
    CPPUNIT_TEST(testCloseAllData);
    CPPUNIT_TEST(testDisplacedDataIsClosedOnce);
    CPPUNIT_TEST(testWithoutEngine);
    CPPUNIT_TEST_SUITE_END();

public:
    // Each test opens the project itself.
    void setUp() override
    {
        LOG4CXX_INFO(log4cxx::Logger::getLogger("q7rapilib.SessionTest"), "setUp " << m_TestName);
        createCoreAndSession();
        createEngine();
    }

    // Runs after a failed test as well, so no session or open project is carried over to the next
    // one.
    void tearDown() override { closeEverything(); }

    void testClose()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        m_Session->closeProject();
        // While no project is open the session has no engine to hand out, and getVelmo returns
        // null.
        CPPUNIT_ASSERT(!m_Session->getVelmo());
        // The second close, with no project open, is harmless: the engine could open a project now.
        m_Session->closeProject();
        CPPUNIT_ASSERT(!m_Session->getVelmo());

        const RAPI::Status reopened = open();
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, reopened.flags);
        CPPUNIT_ASSERT(reopened.messages.empty());
        // The reopened session works with the same engine object as before. The cast gives both
        // sides the same type, which CPPUNIT_ASSERT_EQUAL requires.
        CPPUNIT_ASSERT_EQUAL(static_cast<q7ifc::IVelmo*>(m_Velmo), m_Session->getVelmo());
    }

    void testOpenProjectTwice()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        const RAPI::Status second = open();
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, second.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(1), second.messages.size());
        CPPUNIT_ASSERT_EQUAL(5, second.messages[0].code);
        // Position 0 means the message begins with this text. The engine's wording after the error
        // number is left open.
        CPPUNIT_ASSERT_EQUAL(0u,
                             static_cast<unsigned>(second.messages[0].message.find("Session unittest: error 172: ")));
        // The refused open left the first project open: the engine still serves it.
        int handle = -1;
        char name[] = "S";
        // The engine answers 1 for success. It is asked directly, past the session, to show that
        // its project is really still open.
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->IdentifierHandleCreate(name, nullptr, nullptr, 0, &handle));
    }

    void testGetData()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        // The kind reported depends on the data and not on the request: S is 9 whether asked for
        // as 1 or as 8, and EpScalar is 20 for both 1 and 16. IntP is asked for by its exact kind,
        // 34.
        const struct
        {
            const char* name;
            int expected;
            int kind;
        } cases[] = {{"P", 1, 35},        {"D", 1, 36},         {"SpStrings", 1, 37}, {"Factor", 1, 19},
                     {"EpScalar", 1, 20}, {"IntScalar", 1, 18}, {"S", 1, 9},          {"S", 8, 9},
                     {"SubS", 8, 10},     {"EpScalar", 16, 20}, {"P", 32, 35},        {"IntP", 34, 34}};
        std::vector<Common::SmartPtr<Data>> held;
        for (const auto& c : cases)
        {
            std::string name = c.name;
            // Goes in as the type expected and comes back as the actual kind, so for the first row
            // 1 turns into 35.
            int type = c.expected;
            RAPI::Status status;
            Common::SmartPtr<Data> data(dynamic_cast<Data*>(m_Session->getData(name, type, status)));
            CPPUNIT_ASSERT_MESSAGE(c.name, data);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, RAPI_OK, status.flags);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.kind, type);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.kind, data->getType());
            CPPUNIT_ASSERT_EQUAL(std::string(c.name), name);
            int handle = -1;
            CPPUNIT_ASSERT(m_Session->getStoredDataHandle(c.name, handle, status));
            // S is fetched twice while the first object is still held. The lookup by name then has
            // to give the handle of the newer one.
            CPPUNIT_ASSERT_EQUAL(data->getHandle(), handle);
            // Keeps the objects alive until the test ends, so later rows run with the earlier ones
            // still open.
            held.push_back(data);
        }
    }

    void testGetDataRefusesMisfits()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        const struct
        {
            const char* name;
            int expected;
            // True where the name exists and the misfit shows only after the engine has made a
            // handle. The session must then delete that handle itself, because the caller gets no
            // object to close.
            bool madeHandle;
            int code;
            const char* text;
        } cases[] = {
            {"P", 16, true, 3, "P is of type Multidimensional while an identifier of type Scalar was expected."},
            {"P", 0, true, 3,
             "P is of type Multidimensional while an identifier of type Something different was expected."},
            {"SubS", 9, true, 3, "SubS is of type Set while an identifier of type Set was expected."},
            {"XQX", 1, false, 5, ""},
            {"MainExecution", 1, false, 5, ""},
        };
        for (const auto& c : cases)
        {
            // Handles are numbered in order and never reused: the next one is the probe's plus one.
            char probeName[] = "S";
            int probe = -1;
            // Tells which handle the refused call will use. If the probe is 12, the session's is
            // 13, and the engine must have counted one deletion of 13 afterwards.
            CPPUNIT_ASSERT_EQUAL(1, m_Velmo->IdentifierHandleCreate(probeName, nullptr, nullptr, 0, &probe));
            RAPI::Status status;
            CPPUNIT_ASSERT_MESSAGE(c.name, !getData(c.name, c.expected, status));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, RAPI_ERROR, status.flags);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, size_t(1), status.messages.size());
            if (c.madeHandle)
            {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.code, status.messages[0].code);
                CPPUNIT_ASSERT_MESSAGE(status.messages[0].message,
                                       status.messages[0].message.find(c.text) != std::string::npos);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 1, m_Velmo->identifierDeletions(probe + 1));
            }
            int handle = -1;
            RAPI::Status lookup;
            // A refused object must not stay listed under its name. The lookup reports an error of
            // its own, code 8, with the bare name as its text.
            CPPUNIT_ASSERT_MESSAGE(c.name, !m_Session->getStoredDataHandle(c.name, handle, lookup));
            CPPUNIT_ASSERT_EQUAL(8, lookup.messages.at(0).code);
            CPPUNIT_ASSERT_EQUAL(std::string("Session : error 0: ") + c.name, lookup.messages[0].message);
            // The probe is not the session's, so the test deletes it itself. The result 1 also
            // shows that the refusal did not take the wrong handle away.
            CPPUNIT_ASSERT_EQUAL(1, m_Velmo->IdentifierHandleDelete(probe));
        }
    }

    void testGetProcedure()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        RAPI::Status status;
        std::string name = "MainInitialization";
        Common::SmartPtr<Procedure> procedure(dynamic_cast<Procedure*>(m_Session->getProcedure(name, status)));
        CPPUNIT_ASSERT(procedure);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT_EQUAL(std::string("MainInitialization"), name);

        // One name the engine does not know and one that belongs to a parameter: neither may come
        // back as a procedure.
        for (const char* refused : {"XQX", "P"})
        {
            RAPI::Status refusal;
            std::string other = refused;
            CPPUNIT_ASSERT_MESSAGE(refused, !m_Session->getProcedure(other, refusal));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(refused, RAPI_ERROR, refusal.flags);
        }

        // The client's close deletes the handle once; a second close finds nothing to close.
        const int handle = procedure->getHandle();
        procedure->close();
        procedure->close();
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->procedureDeletions(handle));
    }

    void testGetElementspace()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        Common::SmartPtr<NumbersCallback> callback(new NumbersCallback());
        // The callback is optional, so the element space is fetched once without and once with
        // one. The casts give both entries the same type, without which the list could not be
        // deduced.
        for (RAPI::IElementSpaceCallBack* given : {static_cast<RAPI::IElementSpaceCallBack*>(nullptr),
                                                   static_cast<RAPI::IElementSpaceCallBack*>(callback.get())})
        {
            RAPI::Status status;
            Common::SmartPtr<ElementSpace> space(
                dynamic_cast<ElementSpace*>(m_Session->getElementSpace("S", given, status)));
            CPPUNIT_ASSERT(space);
            CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
            CPPUNIT_ASSERT_EQUAL(std::string("S"), std::string(space->getName()));
        }
        RAPI::Status status;
        CPPUNIT_ASSERT(!m_Session->getElementSpace("XQX", callback.get(), status));
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, status.flags);
    }

    void testGetChanged()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        // With nothing handed out there is nothing to report, even right after the open.
        CPPUNIT_ASSERT_EQUAL(std::string(""), changes());

        RAPI::Status status;
        Common::SmartPtr<Data> rootSet = getData("T", 9, status);
        Common::SmartPtr<Data> subset = getData("subT", 10, status);
        Common::SmartPtr<Data> unchanged = getData("P", 35, status);
        Common::SmartPtr<NumbersCallback> callback(new NumbersCallback());
        Common::SmartPtr<ElementSpace> space(
            dynamic_cast<ElementSpace*>(m_Session->getElementSpace("T", callback.get(), status)));
        CPPUNIT_ASSERT(rootSet && subset && unchanged && space);
        // Fetching objects is not a change. This also empties the list, so what shows up below
        // comes from the added elements.
        CPPUNIT_ASSERT_EQUAL(std::string(""), changes());

        // A new element changes the root set: its data object and its element space, once.
        space->sendNewLabels(1, {"thunder"});
        // Read without any waiting: the reply has to reach the callback before sendNewLabels
        // returns.
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, callback->flags);
        const int element = callback->numbers.at(0);
        addElement("T", element);
        // Data objects stand before the bar and element spaces behind it. P is open as well but
        // was not touched, so it must not appear, and the next call must be empty because reading
        // the changes uses them up.
        CPPUNIT_ASSERT_EQUAL(std::string("T | T "), changes());
        CPPUNIT_ASSERT_EQUAL(std::string(""), changes());

        // An element added to the subset changes the subset only.
        addElement("subT", element);
        // Nothing follows the bar: the element has been in T since the step before, so adding it
        // to the sets above subT alters neither T nor its element space.
        CPPUNIT_ASSERT_EQUAL(std::string("subT | "), changes());
        CPPUNIT_ASSERT_EQUAL(std::string(""), changes());
    }

    void testCloseAllData()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        RAPI::Status status;
        Common::SmartPtr<Data> scalar = getData("EpScalar", 1, status);
        Common::SmartPtr<Data> parameter = getData("D", 1, status);
        Common::SmartPtr<ElementSpace> space(
            dynamic_cast<ElementSpace*>(m_Session->getElementSpace("S", nullptr, status)));
        CPPUNIT_ASSERT(scalar && parameter && space);
        // Noted before the close, because a closed object answers -2 and its old handle could no
        // longer be looked up in the engine's counts.
        const int handles[] = {scalar->getHandle(), parameter->getHandle(), space->getHandle()};

        m_Session->closeAllData(status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT_EQUAL(-2, scalar->getHandle());
        CPPUNIT_ASSERT_EQUAL(-2, parameter->getHandle());
        CPPUNIT_ASSERT_EQUAL(-2, space->getHandle());
        int handle = -1;
        // The session has also dropped its list by name, so the closed objects cannot be found
        // through it again.
        CPPUNIT_ASSERT(!m_Session->getStoredDataHandle("D", handle, status));

        // The client's close after the session's finds nothing left to close.
        scalar->close();
        parameter->close();
        for (int closed : handles)
            CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(closed));
    }

    void testDisplacedDataIsClosedOnce()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        RAPI::Status status;
        // Three objects for one name, each with a handle of its own. The newest takes the place in
        // the session's list, while the older two remain open until someone closes them.
        Common::SmartPtr<Data> first = getData("T", 9, status);
        Common::SmartPtr<Data> second = getData("T", 9, status);
        Common::SmartPtr<Data> third = getData("T", 9, status);
        CPPUNIT_ASSERT(first && second && third);

        // Closing the older objects closes them, and leaves the newest listed by its name.
        const int older[] = {first->getHandle(), second->getHandle()};
        first->close();
        second->close();
        // The first object is closed twice, with another close in between. Its handle must still
        // be deleted just once.
        first->close();
        for (int closed : older)
            CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(closed));
        CPPUNIT_ASSERT_EQUAL(-2, second->getHandle());
        Common::SmartPtr<NumbersCallback> callback(new NumbersCallback());
        Common::SmartPtr<ElementSpace> space(
            dynamic_cast<ElementSpace*>(m_Session->getElementSpace("T", callback.get(), status)));
        space->sendNewLabels(1, {"thunder"});
        addElement("T", callback->numbers.at(0));
        // T is reported once although it was fetched three times. That it is reported at all shows
        // that closing the older objects did not take the newest off the list.
        CPPUNIT_ASSERT_EQUAL(std::string("T | T "), changes());
        int handle = -1;
        CPPUNIT_ASSERT(m_Session->getStoredDataHandle("T", handle, status));
        CPPUNIT_ASSERT_EQUAL(third->getHandle(), handle);

        m_Session->closeAllData(status);
        // Comes after the session has closed everything, so it must find nothing to do: the
        // handle's count stays at 1.
        third->close();
        CPPUNIT_ASSERT_EQUAL(-2, third->getHandle());
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->identifierDeletions(handle));
    }

    void testWithoutEngine()
    {
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, open().flags);
        m_Session->closeProject();
        RAPI::Status status;
        // A mark no call here would set. Finding it unchanged below shows that, without an engine,
        // these calls return null or do nothing and leave the status alone.
        status.flags = 7;
        std::string name = "S";
        int type = 1;
        CPPUNIT_ASSERT(!m_Session->getData(name, type, status));
        CPPUNIT_ASSERT(!m_Session->getProcedure(name, status));
        CPPUNIT_ASSERT(!m_Session->getElementSpace("S", nullptr, status));
        m_Session->closeAllData(status);
        CPPUNIT_ASSERT_EQUAL(7, status.flags);
        CPPUNIT_ASSERT(status.messages.empty());
        std::vector<RAPI::DataChange> data;
        std::vector<std::string> spaces;
        // Unlike the calls above, this one does write the status: it replaces the 7 with RAPI_OK
        // and reports no changes.
        m_Session->getChanged(data, spaces, status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        CPPUNIT_ASSERT(data.empty() && spaces.empty());
    }

private:
    // Adds element to set (and the sets above it) as another user of the engine would.
    void addElement(const char* set, int element)
    {
        // The engine takes the name as writable characters, so it gets a copy. The + 1 includes
        // the terminating zero, which makes "T" two characters long.
        std::vector<char> name(set, set + std::char_traits<char>::length(set) + 1);
        int handle = -1;
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->IdentifierHandleCreate(name.data(), nullptr, nullptr, 0, &handle));
        // The handle is made for this one call and deleted right after it, so the change reaches
        // the session's own objects only through the engine.
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->SetAddElementRecursiveMulti(handle, 1, &element));
        CPPUNIT_ASSERT_EQUAL(1, m_Velmo->IdentifierHandleDelete(handle));
    }

    // The data objects, then the element spaces, that getChanged lists now.
    std::string changes()
    {
        std::vector<RAPI::DataChange> data;
        std::vector<std::string> spaces;
        RAPI::Status status;
        m_Session->getChanged(data, spaces, status);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        // With no changes the result is an empty string and not a lone bar. One changed data
        // object subT gives "subT | ", and T in both lists gives "T | T ".
        if (data.empty() && spaces.empty())
            return "";
        return names(data) + "| " + names(spaces);
    }

    // Leaves the status to the caller, since testOpenProjectTwice expects the second open to be
    // refused.
    RAPI::Status open() { return openMockProject(); }
};

void UnitTest::registerSessionTest()
{
    selftest::registerSuite<SessionTest>("SessionTest");
}

} // namespace q7rapilib
