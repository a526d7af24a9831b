// The element spaces' suite over the in-memory engine: label tables in blocks and new labels.
#include "ClientCallbacks.h"
#include "ServiceSuites.h"
#include "UnitBaseTest.h"

#include "q7rapilib/ElementSpace.h"
#include "q7rapilib/RemoteDataType.h"

#include "q7ifc/TextCopy.h"

#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace q7rapilib {

namespace {

// Fails the label of one element number with an error that is not "no such element".
class FailingLabelVelmo : public CountingVelmo
{
public:
    explicit FailingLabelVelmo(int failing) : m_Failing(failing), m_Failed(false) {}

    int SetElementToName(int handle, int element, q7ifc::StringRecord* label) override
    {
        // Set anew by each label call, so a success for another element clears it and APILastError
        // goes back to the error that CountingVelmo reports.
        m_Failed = element == m_Failing;
        return m_Failed ? 0 : CountingVelmo::SetElementToName(handle, element, label);
    }

    int APILastError(int* code, char* message) override
    {
        if (!m_Failed)
            return CountingVelmo::APILastError(code, message);
        *code = 99;
        int length = 4096;
        q7ifc::copyText("label store unreadable", length, message);
        return 1;
    }

private:
    const int m_Failing;
    bool m_Failed;
};

} // namespace

// Tests open an element space for a named set, ask it for the label table or for new labels, and
// examine the replies the callback collected. The table is indexed by element number, not by
// position in the set, so an unused number or an element without a label takes up an entry with an
// empty string. Each reply tells its offset, from which the table is rebuilt.
class ElementSpaceTest : public UnitBaseTest
{
    CPPUNIT_TEST_SUITE(ElementSpaceTest);
    CPPUNIT_TEST(testGetLabels);
    CPPUNIT_TEST(testGapsAreSentAsEmptyEntries);
    CPPUNIT_TEST(testEmptySet);
    CPPUNIT_TEST(testLabelFailureEndsWithAnErrorReply);
    CPPUNIT_TEST(testElementReads);
    CPPUNIT_TEST(testNewLabels);
    CPPUNIT_TEST(testClosedElementSpaceCallsNoEngine);
    CPPUNIT_TEST_SUITE_END();

public:
    void testGetLabels()
    {
        // An entry counts 8 toward the transmit size, which gives the block length: 10000 makes
        // blocks of 1,250, so 10,002 entries need eight full blocks and one of two, nine replies.
        // 16 makes blocks of two, so six entries take three replies. 4 is less than one entry
        // counts, yet each reply still carries one, giving six.
        const struct
        {
            const char* set;
            int maxTransmitSize;
            size_t replies;
            int totalLength;
        } cases[] = {{"S", 10000, 9, 10002},
                     {"ThisIsARootSetWithLongNames", 10000, 1, 6},
                     {"ThisIsARootSetWithLongNames", 16, 3, 6},
                     {"ThisIsARootSetWithLongNames", 4, 6, 6},
                     {"ErrorSet", 10000, 1, 15}};
        for (const auto& c : cases)
        {
            setMaxTransmitSize(c.maxTransmitSize);
            Common::SmartPtr<LabelsCallback> callback(new LabelsCallback());
            open(c.set, callback)->getLabels(7);
            const std::vector<NamesReply> replies = callback->names();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.set, c.replies, replies.size());
            std::vector<std::string> table;
            for (const NamesReply& reply : replies)
            {
                CPPUNIT_ASSERT_EQUAL(7, reply.requestNr);
                CPPUNIT_ASSERT_EQUAL(c.totalLength, reply.totalLength);
                // The offset equals the number of entries received so far, so blocks arrive in
                // order, with no overlap and no hole.
                CPPUNIT_ASSERT_EQUAL(static_cast<int>(table.size()), reply.offset);
                CPPUNIT_ASSERT_EQUAL(RAPI_OK, reply.status.flags);
                CPPUNIT_ASSERT(!reply.names.empty());
                table.insert(table.end(), reply.names.begin(), reply.names.end());
            }
            CPPUNIT_ASSERT_EQUAL(static_cast<size_t>(c.totalLength), table.size());
            CPPUNIT_ASSERT(table[0].empty() && table[1].empty());
            if (c.totalLength == 10002)
            {
                CPPUNIT_ASSERT_EQUAL(size_t(2), replies.back().names.size());
                CPPUNIT_ASSERT_EQUAL(std::string("a75"), table[77]);
                CPPUNIT_ASSERT_EQUAL(std::string("a7775"), table[7777]);
            }
            else if (c.totalLength == 6)
            {
                const std::vector<std::string> labels = {"",
                                                         "",
                                                         "three",
                                                         "threethousendthreehundredthirtythree",
                                                         "fourthousendthreehundredthirtythree",
                                                         "thirteenthousendthreehundredthirtythree"};
                CPPUNIT_ASSERT(labels == table);
            }
            else
                for (const std::string& label : table)
                    CPPUNIT_ASSERT(label.empty());
        }
    }

    // Gaps of 100 and of 10,000 numbers inside the set: every entry of the table comes once, in
    // order, each element's label at its number and "" in the gaps.
    void testGapsAreSentAsEmptyEntries()
    {
        // S holds 2 to 10001. Deleting 5000 to 5099 opens the small gap; inserting 20002 leaves
        // 10002 to 20001 unused, the large one, and raises the table length to 20003, one more
        // than the highest number.
        RAPI::Status status;
        const Common::SmartPtr<Data> set = getData("S", RootSetType, status);
        const Common::SmartPtr<DataCallback> changes(new DataCallback());
        set->initSetData(changes.get(), status);
        std::vector<int> gap;
        for (int element = 5000; element < 5100; ++element)
            gap.push_back(element);
        set->flushDeletes(1, gap);
        set->flushInserts(2, {20002}, false);
        const std::vector<std::pair<int, RAPI::Status>> flushes = changes->awaitFlushes(2);
        CPPUNIT_ASSERT_EQUAL(size_t(2), flushes.size());
        CPPUNIT_ASSERT(flushes[0].second.flags == RAPI_OK && flushes[1].second.flags == RAPI_OK);

        setMaxTransmitSize(10000);
        Common::SmartPtr<LabelsCallback> callback(new LabelsCallback());
        open("S", callback)->getLabels(5);
        const std::vector<NamesReply> replies = callback->names();
        // 20,003 entries in blocks of 1,250.
        CPPUNIT_ASSERT_EQUAL(size_t(17), replies.size());
        std::vector<std::string> table;
        for (const NamesReply& reply : replies)
        {
            CPPUNIT_ASSERT_EQUAL(RAPI_OK, reply.status.flags);
            CPPUNIT_ASSERT_EQUAL(20003, reply.totalLength);
            CPPUNIT_ASSERT_EQUAL(static_cast<int>(table.size()), reply.offset);
            table.insert(table.end(), reply.names.begin(), reply.names.end());
        }
        CPPUNIT_ASSERT_EQUAL(size_t(20003), table.size());
        for (int number = 0; number < 20003; ++number)
        {
            // The test engine names only the set's first 10,000 numbers: 20002 is an element without a
            // label, which the table holds as "" at its number.
            const bool element = (number >= 2 && number < 5000) || (number >= 5100 && number <= 10001);
            // Deleting elements does not move the others: 4999 has a4997 and 5100 still has a5098.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(number),
                                         element ? "a" + std::to_string(number - 2) : std::string(),
                                         table[static_cast<size_t>(number)]);
        }
    }

    void testEmptySet()
    {
        RAPI::Status status;
        getData("SubSub", SubsetType, status)->empty(status);
        Common::SmartPtr<LabelsCallback> callback(new LabelsCallback());
        open("SubSub", callback)->getLabels(3);
        const std::vector<NamesReply> replies = callback->names();
        // An empty set still gets one reply, with length 0 and status OK, so a client waiting on
        // request 3 is told that there is nothing to come.
        CPPUNIT_ASSERT_EQUAL(size_t(1), replies.size());
        CPPUNIT_ASSERT_EQUAL(3, replies[0].requestNr);
        CPPUNIT_ASSERT_EQUAL(0, replies[0].totalLength);
        CPPUNIT_ASSERT_EQUAL(0, replies[0].offset);
        CPPUNIT_ASSERT(replies[0].names.empty());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, replies[0].status.flags);
    }

    void testLabelFailureEndsWithAnErrorReply()
    {
        useEngine(new FailingLabelVelmo(4));
        setMaxTransmitSize(16);
        Common::SmartPtr<LabelsCallback> callback(new LabelsCallback());
        open("ThisIsARootSetWithLongNames", callback)->getLabels(9);
        const std::vector<NamesReply> replies = callback->names();
        // Blocks of two: element numbers 0 and 1, 2 and 3, then the failure at 4.
        CPPUNIT_ASSERT_EQUAL(size_t(3), replies.size());
        // Blocks before the failure were sent as good ones. The last reply has length 0 and offset
        // 0 with an error, so a receiver has to go by its status and must not take the entries
        // already received for a complete table.
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, replies[1].status.flags);
        const NamesReply& last = replies.back();
        CPPUNIT_ASSERT_EQUAL(0, last.totalLength);
        CPPUNIT_ASSERT_EQUAL(0, last.offset);
        CPPUNIT_ASSERT(last.names.empty());
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, last.status.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(1), last.status.messages.size());
        // 5 is the code the service puts on the message; the engine's own 99 appears only inside
        // the text. A failed element read, in testElementReads, gets the same 5.
        CPPUNIT_ASSERT_EQUAL(5, last.status.messages[0].code);
        CPPUNIT_ASSERT_EQUAL(std::string("RootSet ThisIsARootSetWithLongNames: error 99: label store unreadable"),
                             last.status.messages[0].message);
    }

    // The element numbers are read in blocks through the handle's position: an engine that delivers
    // fewer than asked, several requests reading at once in pieces small enough that their reads
    // interleave (each would move the position under the others), and a failed read.
    void testElementReads()
    {
        // The test keeps the pointer to change the engine's settings during the run, but useEngine
        // hands ownership to the fixture, so it must not be deleted here.
        CountingVelmo* engine = new CountingVelmo();
        useEngine(engine);
        setMaxTransmitSize(10000);
        Common::SmartPtr<LabelsCallback> callback(new LabelsCallback());
        Common::SmartPtr<ElementSpace> space = open("S", callback);

        // With at most 3 numbers per read, the 10,000 elements take 3,333 full reads and one of a
        // single number; the table must come out the same.
        engine->m_DeliveryCap = 3;
        space->getLabels(1);
        // Pieces of 2 numbers: each request makes 5,000 reads, which the readers start together.
        engine->m_DeliveryCap = 2;
        const int kReaders = 6;
        std::mutex startLock;
        std::condition_variable startSignal;
        int waiting = 0;
        std::vector<std::thread> readers;
        // requestNr is captured by copy, because the loop goes on changing it while the threads
        // run; the rest is captured by reference and has to live until the join.
        for (int requestNr = 2; requestNr < 2 + kReaders; ++requestNr)
            readers.emplace_back([&, requestNr] {
                {
                    // A start gate: each thread counts itself in, wakes the others and sleeps
                    // until all six are there. wait_for gives up startLock while it sleeps, so the
                    // next thread can enter, and the ten seconds keep the test from hanging if one
                    // never arrives. The lock ends with this block; held through getLabels, it
                    // would make the requests run one after another.
                    std::unique_lock<std::mutex> hold(startLock);
                    ++waiting;
                    startSignal.notify_all();
                    startSignal.wait_for(hold, std::chrono::seconds(10), [&] { return waiting == kReaders; });
                }
                space->getLabels(requestNr);
            });
        // All threads are joined before the next assertion. A failed assertion throws, and
        // destroying a joinable std::thread on the way out would end the program.
        for (std::thread& reader : readers)
            reader.join();
        engine->m_DeliveryCap = -1;
        const std::vector<NamesReply> replies = callback->names();
        for (int requestNr = 1; requestNr < 2 + kReaders; ++requestNr)
        {
            std::vector<std::string> table(10002);
            std::vector<int> sent(table.size(), 0);
            // The requests share one callback and their replies may be mixed, so they are picked
            // by request number and placed by offset, not by arrival.
            for (const NamesReply& reply : replies)
                if (reply.requestNr == requestNr)
                {
                    CPPUNIT_ASSERT_EQUAL(RAPI_OK, reply.status.flags);
                    CPPUNIT_ASSERT_EQUAL(10002, reply.totalLength);
                    CPPUNIT_ASSERT(reply.offset >= 0 && reply.offset + reply.names.size() <= table.size());
                    for (size_t k = 0; k < reply.names.size(); ++k)
                    {
                        table[reply.offset + k] = reply.names[k];
                        ++sent[reply.offset + k];
                    }
                }
            const std::string request = "request " + std::to_string(requestNr);
            // Each entry must have come exactly once: 0 would be a hole and 2 an entry sent twice,
            // which comparing labels alone might not show.
            CPPUNIT_ASSERT_MESSAGE(request, std::all_of(sent.begin(), sent.end(), [](int once) { return once == 1; }));
            CPPUNIT_ASSERT(table[0].empty() && table[1].empty());
            for (int element = 2; element < 10002; ++element)
                CPPUNIT_ASSERT_EQUAL_MESSAGE(request, "a" + std::to_string(element - 2), table[element]);
        }

        // open succeeds with the failure already set, so it is getLabels that meets it. The fresh
        // callback keeps earlier replies out, and the single error reply shows that no block had
        // been sent.
        engine->m_NextFailure = 500;
        Common::SmartPtr<LabelsCallback> failed(new LabelsCallback());
        open("S", failed)->getLabels(4);
        engine->m_NextFailure = 0;
        const std::vector<NamesReply> failure = failed->names();
        CPPUNIT_ASSERT_EQUAL(size_t(1), failure.size());
        CPPUNIT_ASSERT_EQUAL(0, failure[0].totalLength);
        CPPUNIT_ASSERT(failure[0].names.empty());
        CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, failure[0].status.flags);
        CPPUNIT_ASSERT_EQUAL(5, failure[0].status.messages.at(0).code);
    }

    void testNewLabels()
    {
        Common::SmartPtr<LabelsCallback> callback(new LabelsCallback());
        Common::SmartPtr<ElementSpace> space = open("T", callback);
        // Numbers come back in the order of the labels: topic, the second, already exists in T and
        // gets its number 12, while the other three are new.
        space->sendNewLabels(4, {"trophy", "topic", "trunk", "talisman"});
        space->sendNewLabels(5, {});
        // Request 4 already added trophy, so asking again must give numbers[0] and not another
        // number.
        space->sendNewLabels(6, {"trophy"});
        const std::vector<NumbersReply> replies = callback->numbers();
        CPPUNIT_ASSERT_EQUAL(size_t(3), replies.size());
        const std::vector<int>& numbers = replies[0].numbers;
        CPPUNIT_ASSERT_EQUAL(4, replies[0].requestNr);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, replies[0].status.flags);
        CPPUNIT_ASSERT_EQUAL(size_t(4), numbers.size());
        CPPUNIT_ASSERT_EQUAL(12, numbers[1]);
        // The new labels got new numbers of their own, and keep them.
        CPPUNIT_ASSERT(numbers[0] > 14 && numbers[2] > 14 && numbers[3] > 14);
        CPPUNIT_ASSERT(numbers[0] != numbers[2] && numbers[2] != numbers[3] && numbers[0] != numbers[3]);
        CPPUNIT_ASSERT(replies[1].numbers.empty());
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, replies[1].status.flags);
        CPPUNIT_ASSERT(std::vector<int>{numbers[0]} == replies[2].numbers);
    }

    void testClosedElementSpaceCallsNoEngine()
    {
        Common::SmartPtr<LabelsCallback> closedByClient(new LabelsCallback());
        Common::SmartPtr<ElementSpace> closed = open("T", closedByClient);
        RAPI::Status status;
        // This closes the first element space only; the second is opened afterwards, so that
        // closeProject is what closes it.
        m_Session->closeAllData(status);
        Common::SmartPtr<LabelsCallback> closedWithProject(new LabelsCallback());
        Common::SmartPtr<ElementSpace> orphaned = open("T", closedWithProject);
        m_Session->closeProject();
        m_ProjectClosed = true;

        for (const auto& space : {closed, orphaned})
        {
            space->getLabels(1);
            space->sendNewLabels(2, {"trophy", "topic"});
        }
        for (const auto& callback : {closedByClient, closedWithProject})
        {
            // On a closed element space getLabels sends nothing at all, while sendNewLabels does
            // answer: a 0 for each of the two labels and an error with code 8.
            CPPUNIT_ASSERT(callback->names().empty());
            const std::vector<NumbersReply> replies = callback->numbers();
            CPPUNIT_ASSERT_EQUAL(size_t(1), replies.size());
            CPPUNIT_ASSERT((std::vector<int>{0, 0}) == replies[0].numbers);
            CPPUNIT_ASSERT_EQUAL(RAPI_ERROR, replies[0].status.flags);
            CPPUNIT_ASSERT_EQUAL(8, replies[0].status.messages.at(0).code);
        }
    }

private:
    Common::SmartPtr<ElementSpace> open(const char* set, const Common::SmartPtr<LabelsCallback>& callback)
    {
        RAPI::Status status;
        // The cast gives null when the session returns null or an object of another type, and the
        // assertion stops the test before it uses that. The caller keeps callback to read the
        // replies from.
        Common::SmartPtr<ElementSpace> space(
            dynamic_cast<ElementSpace*>(m_Session->getElementSpace(set, callback.get(), status)));
        CPPUNIT_ASSERT_MESSAGE(set, space);
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, status.flags);
        return space;
    }

    // Reopens the project in engine, which the fixture then owns.
    void useEngine(CountingVelmo* engine)
    {
        // The project is closed while the old engine still exists, in case closing calls it, and
        // only then is that engine deleted. The argument must come from new, since it is deleted
        // the same way when replaced. Element spaces opened earlier belong to the closed project,
        // so tests call this before open.
        m_Session->closeProject();
        delete m_Velmo;
        m_Velmo = engine;
        CPPUNIT_ASSERT_EQUAL(RAPI_OK, openMockProject().flags);
    }
};

void UnitTest::registerElementSpaceTest()
{
    selftest::registerSuite<ElementSpaceTest>("ElementSpaceTest");
}

} // namespace q7rapilib
