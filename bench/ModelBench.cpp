// Bulk transfer of the model service next to a plain socket carrying the same payload.
//
//   bench_model [--labels=<n>] [--values=<n>] [--rounds=<n>] [--window=<n>]
//               [--transmit-sizes=<bytes>[,<bytes>...]] [--socket-buffers=<bytes>] [--charset=<name>]
//               [--encoding=binary|json] [--transfers=labels,iterator,setdata]
//
// For each MaxTransmitSize (10000 and 1 MiB unless given) this process starts a model host as its
// slave over the in-memory test engine, opens a session and builds a large model through the
// remote API: --labels new labels in the root set T (sendNewLabels, then flushInserts) and
// --values doubles in the two-dimensional parameter P (flushDoubles). It then times, --rounds
// times each: getLabels of T, draining an iterator over P (blocks as large as the session allows,
// --window block requests in flight) and getSetData of T. After each transfer a plain TCP
// connection to another process carries the same payload: the labels' bytes, 4 bytes per element
// number, 8 per double. The same reads are also made in this process straight on the engine
// interface of the same test engine, over the same model, blocks as large as the service's (no
// service, no transport). Printed: the median time of each, elements per second, the ratio
// remote / plain and the ratio remote / (engine in process + plain), which leaves the engine's own
// work out of what the service and the wire add. A first round of each, which meets both processes'
// allocators and the engine cold, is left out of the medians and printed on its own (its remote
// time and its remote / (engine + plain)). --encoding lets the client core offer only that
// encoding (by default it offers both and the binary one is taken). --socket-buffers sets "SocketBufferSize" of both
// invocation cores (0: the system sizes the buffers) and --charset their "ActiveCharSet" (the texts' character set in
// this process, by default the locale's); without them both keep the defaults. --transfers times only
// the transfers it lists (all three by default), so that a profile of the whole run shows one road.
#include "BenchOption.h"
#include "InProcessEngine.h"
#include "PlainSocketPeer.h"

#include "selftest/ArgumentStartInfo.h"
#include "selftest/Replies.h"

#include "RAPI/rapi.h"
#include "RAPI/rapiSkel.h"
#include "RAPI/rapiStub.h"

#include "ZERB/IChildProcess.h"
#include "ZERB/IChildProcessFactory.h"
#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/ISkeletonObject.h"

#include "Common/SmartPtr.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Common::SmartPtr;

// Kinds getData is asked for.
const int kRootSet = 9;
const int kDoubleParameter = 35;

// Building the model takes one engine call per label on the host, so it may take a while; a
// transfer that has not ended by then is lost.
const std::chrono::seconds kBuildWait(300);
const std::chrono::seconds kTransferWait(120);

struct Options
{
    int labels = 100000;
    int values = 1000000;
    int rounds = 5;
    int window = 4;
    std::vector<int> transmitSizes{10000, 1 << 20};
    int socketBuffers = -1; // negative: the cores' default
    std::string charset;    // empty: the cores' default
    std::string encoding;   // empty: both
    bool timeLabels = true; // the transfers timed
    bool timeIterator = true;
    bool timeSetData = true;
};

std::string describe(const RAPI::Status& status)
{
    std::string text = "flags " + std::to_string(status.flags);
    for (const RAPI::StatusMessage& message : status.messages)
        text += "; " + std::to_string(message.code) + " " + message.message;
    return text;
}

void requireOk(const RAPI::Status& status, const std::string& what)
{
    if (status.flags != 0)
        throw std::runtime_error(what + ": " + describe(status));
}

// Replies arrive on the client core's dispatcher threads; the benchmark's thread waits for them.
// The blocks of a label table or a set's elements wake it once, when the whole has come, as the
// plain socket's reader is not woken per block either; an iterator's blocks wake it each, since
// each frees room for the next request.
class Replies : public selftest::Replies
{
public:
    // Waits until done holds; throws naming what when wait passed first.
    template <class Done>
    void await(Done done, std::chrono::seconds wait, const std::string& what)
    {
        if (!selftest::Replies::await(done, wait))
            throw std::runtime_error(what + ": no answer within " + std::to_string(wait.count()) + " s");
    }
};

// T's element numbers for new labels, and its label table put together as a client keeps it.
class LabelsCallBack : public virtual RAPI::ElementSpaceCallBackSkeleton
{
public:
    void newElementNumbers(int const& requestNr, std::vector<int> const& nrs, RAPI::Status const& status) override
    {
        m_replies.record([&] { m_numbers.push_back(Numbers{requestNr, nrs, status}); });
    }

    void onElementNames(int const& requestNr, int const& totalLength, int const& offset,
                        std::vector<std::string> const& names, RAPI::Status const& status) override
    {
        m_replies.record(
            [&] {
                if (requestNr != m_requestNr || finished())
                    return;
                if (status.flags != 0 || offset < 0 || totalLength < 0 ||
                    size_t(offset) + names.size() > size_t(totalLength))
                {
                    m_failure = status.flags != 0 ? describe(status) : "a block outside the table";
                    return;
                }
                if (m_table.size() != size_t(totalLength))
                    m_table.resize(size_t(totalLength));
                std::copy(names.begin(), names.end(), m_table.begin() + offset);
                m_received += names.size();
                m_totalLength = totalLength;
                ++m_blocks;
            },
            [&] { return finished(); });
    }

    // The element numbers of request requestNr, the only one in flight.
    std::vector<int> awaitNumbers(int requestNr)
    {
        std::vector<int> numbers;
        m_replies.await([&] { return !m_numbers.empty(); }, kBuildWait, "sendNewLabels");
        m_replies.read([&] {
            const Numbers reply = m_numbers.front();
            m_numbers.clear();
            if (reply.requestNr != requestNr)
                throw std::runtime_error("sendNewLabels: a reply to request " + std::to_string(reply.requestNr));
            requireOk(reply.status, "sendNewLabels");
            numbers = reply.nrs;
        });
        return numbers;
    }

    void expectTable(int requestNr)
    {
        m_replies.record([&] {
            m_requestNr = requestNr;
            m_table.clear();
            m_received = 0;
            m_totalLength = -1;
            m_blocks = 0;
            m_failure.clear();
        });
    }

    // Waits for the whole table of the expected request; its labels' bytes.
    size_t awaitTable(int& blocks)
    {
        m_replies.await([&] { return finished(); }, kTransferWait, "getLabels");
        size_t bytes = 0;
        m_replies.read([&] {
            if (!m_failure.empty())
                throw std::runtime_error("getLabels: " + m_failure);
            for (const std::string& label : m_table)
                bytes += label.size();
            blocks = m_blocks;
        });
        return bytes;
    }

private:
    struct Numbers
    {
        int requestNr;
        std::vector<int> nrs;
        RAPI::Status status;
    };

    // Under the replies' lock.
    bool finished() const { return !m_failure.empty() || (m_blocks > 0 && m_received >= size_t(m_totalLength)); }

    Replies m_replies;
    std::vector<Numbers> m_numbers;
    int m_requestNr = -1;
    std::vector<std::string> m_table;
    size_t m_received = 0;
    int m_totalLength = -1;
    int m_blocks = 0;
    std::string m_failure;
};

// Write confirmations and the blocks of a set's elements.
class DataCallBack : public virtual RAPI::DataCallBackSkeleton
{
public:
    void flushComplete(int const& requestNr, RAPI::Status const& status) override
    {
        m_replies.record([&] { m_confirmed.emplace_back(requestNr, status); });
    }

    void onData(int const& requestNr, int const& offset, std::vector<int> const& elements,
                RAPI::Status const& status) override
    {
        m_replies.record(
            [&] {
                if (requestNr != m_requestNr || finished())
                    return;
                if (status.flags != 0 || offset < 0 || size_t(offset) + elements.size() > m_elements.size())
                {
                    m_failure = status.flags != 0 ? describe(status) : "a block outside the set";
                    return;
                }
                std::copy(elements.begin(), elements.end(), m_elements.begin() + offset);
                m_received += elements.size();
                ++m_blocks;
            },
            [&] { return finished(); });
    }

    // Waits for the confirmation of write requestNr, the only one in flight, and throws when it
    // failed.
    void awaitConfirmation(int requestNr, const std::string& what)
    {
        m_replies.await([&] { return !m_confirmed.empty(); }, kBuildWait, what);
        m_replies.read([&] {
            const std::pair<int, RAPI::Status> confirmation = m_confirmed.front();
            m_confirmed.clear();
            if (confirmation.first != requestNr)
                throw std::runtime_error(what + ": a confirmation of request " + std::to_string(confirmation.first));
            requireOk(confirmation.second, what);
        });
    }

    void expectElements(int requestNr, size_t cardinality)
    {
        m_replies.record([&] {
            m_requestNr = requestNr;
            // Written over by the blocks, not cleared first: the plain socket that the transfer is
            // compared with clears nothing either.
            m_elements.resize(cardinality);
            m_received = 0;
            m_blocks = 0;
            m_failure.clear();
        });
    }

    // Waits for every element of the expected request; the number of blocks they came in.
    int awaitElements()
    {
        m_replies.await([&] { return finished(); }, kTransferWait, "getSetData");
        int blocks = 0;
        m_replies.read([&] {
            if (!m_failure.empty())
                throw std::runtime_error("getSetData: " + m_failure);
            blocks = m_blocks;
        });
        return blocks;
    }

private:
    // Under the replies' lock.
    bool finished() const { return !m_failure.empty() || (m_blocks > 0 && m_received >= m_elements.size()); }

    Replies m_replies;
    std::vector<std::pair<int, RAPI::Status>> m_confirmed;
    int m_requestNr = -1;
    std::vector<int> m_elements;
    size_t m_received = 0;
    int m_blocks = 0;
    std::string m_failure;
};

// The blocks of one generation of an iterator over a double parameter, filed by sequence number.
class IteratorCallBack : public virtual RAPI::IteratorCallBackSkeleton
{
public:
    void onDoubleData(int const& requestNr, int const& seqNr, std::vector<int> const& tuples,
                      std::vector<double> const& values, RAPI::Status const& status) override
    {
        m_replies.record([&] {
            if (requestNr != m_generation)
                return; // a block asked for before the last reset
            ++m_answered;
            const size_t first = size_t(std::max(seqNr, 0)) * size_t(m_blockSize);
            if (status.flags != 0)
                m_failure = describe(status);
            else if (seqNr < 0 || values.size() > size_t(m_blockSize) || tuples.size() != 2 * values.size())
                m_failure = "a malformed block " + std::to_string(seqNr);
            else if (!values.empty() && first + values.size() > m_values.size())
                m_failure = "more values than the parameter holds";
            if (!m_failure.empty())
                return;
            std::copy(values.begin(), values.end(), m_values.begin() + long(first));
            std::copy(tuples.begin(), tuples.end(), m_tuples.begin() + long(2 * first));
            m_received += values.size();
            if (values.size() < size_t(m_blockSize))
                m_lastSeqNr = std::min(m_lastSeqNr, seqNr);
            // Blocks answer concurrent requests, so they may come in any order.
            if (m_seen.size() <= size_t(seqNr))
                m_seen.resize(size_t(seqNr) + 1, false);
            m_seen[size_t(seqNr)] = true;
            while (m_contiguous < m_seen.size() && m_seen[m_contiguous])
                ++m_contiguous;
        });
    }
    void onIntData(int const&, int const&, std::vector<int> const&, std::vector<int> const&,
                   RAPI::Status const&) override
    {
        m_replies.record([&] { m_failure = "integer blocks from a double parameter"; });
    }
    void onBoolData(int const&, int const&, std::vector<int> const&, std::vector<bool> const&,
                    RAPI::Status const&) override
    {
        m_replies.record([&] { m_failure = "boolean blocks from a double parameter"; });
    }
    void onStringData(int const&, int const&, std::vector<int> const&, std::vector<std::string> const&,
                      RAPI::Status const&) override
    {
        m_replies.record([&] { m_failure = "string blocks from a double parameter"; });
    }

    void expectGeneration(int generation, int blockSize, size_t cardinality)
    {
        m_replies.record([&] {
            m_generation = generation;
            m_blockSize = blockSize;
            // Written over by the blocks, not cleared first (as m_elements).
            m_values.resize(cardinality);
            m_tuples.resize(2 * cardinality);
            m_received = 0;
            m_answered = 0;
            m_seen.clear();
            m_contiguous = 0;
            m_lastSeqNr = INT_MAX;
            m_failure.clear();
        });
    }

    // Waits until fewer than window of the requested blocks are unanswered, or the generation is
    // complete; the number of blocks answered. Throws on a failed block.
    int awaitRoom(int requested, int window, bool& complete)
    {
        int answered = 0;
        m_replies.await([&] { return !m_failure.empty() || finished() || requested - m_answered < window; },
                        kTransferWait, "iterator blocks");
        m_replies.read([&] {
            if (!m_failure.empty())
                throw std::runtime_error("iterator: " + m_failure);
            complete = finished();
            answered = m_answered;
        });
        return answered;
    }

    // The values of the generation and the blocks up to the short one that ended it.
    size_t received(int& blocks)
    {
        size_t count = 0;
        m_replies.read([&] {
            count = m_received;
            blocks = m_lastSeqNr == INT_MAX ? 0 : m_lastSeqNr + 1;
        });
        return count;
    }

private:
    // Under the replies' lock: the short block has come and every block before it.
    bool finished() const { return m_lastSeqNr != INT_MAX && m_contiguous > size_t(m_lastSeqNr); }

    Replies m_replies;
    int m_generation = -1;
    int m_blockSize = 1;
    std::vector<double> m_values;
    std::vector<int> m_tuples;
    size_t m_received = 0;
    int m_answered = 0;
    std::vector<bool> m_seen;  // by sequence number
    size_t m_contiguous = 0;   // sequence numbers 0 to this one less have all come
    int m_lastSeqNr = INT_MAX; // the first short block's, which ends the values
    std::string m_failure;
};

// The figures of one kind of transfer: the model service's and the plain socket's, per round.
struct Transfer
{
    std::string name;
    size_t elements = 0;
    size_t payloadBytes = 0;
    int blocks = 0;
    std::vector<double> remoteSeconds;
    std::vector<double> plainSeconds;
    std::vector<double> engineSeconds; // the same read in process on the engine interface
    // The first round's, kept out of the medians.
    double firstRemote = 0;
    double firstPlain = 0;
    double firstEngine = 0;
};

// Moves the first round's figures out of the rounds' series.
void setFirstRoundAside(Transfer& transfer)
{
    transfer.firstRemote = transfer.remoteSeconds.front();
    transfer.firstPlain = transfer.plainSeconds.front();
    transfer.firstEngine = transfer.engineSeconds.front();
    transfer.remoteSeconds.clear();
    transfer.plainSeconds.clear();
    transfer.engineSeconds.clear();
}

double median(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void timePlain(PlainSocketPeer& plain, Transfer& transfer)
{
    const Clock::time_point start = Clock::now();
    plain.exchange(1, std::max<size_t>(1, transfer.payloadBytes));
    transfer.plainSeconds.push_back(secondsSince(start));
}

// One session on a slave model host, with T and P opened for reading and writing.
class ModelSession
{
public:
    // Starts the host and opens the session; throws, with everything it started stopped again,
    // when a step fails.
    ModelSession(ZERB::ICore& core, int maxTransmitSize, const std::string& hostConfig)
        : m_labels(new LabelsCallBack),
          m_setCallBack(new DataCallBack),
          m_parameterCallBack(new DataCallBack),
          m_iteratorCallBack(new IteratorCallBack)
    {
        for (ZERB::ISkeletonObject* servant : servants())
            core.activate(servant, __FILE__, __LINE__);
        try
        {
            open(core, maxTransmitSize, hostConfig);
        }
        catch (...)
        {
            close();
            throw;
        }
    }

    ~ModelSession() { close(); }

    ModelSession(const ModelSession&) = delete;
    ModelSession& operator=(const ModelSession&) = delete;

    // Adds count new labels to T and makes them its members. One-way calls may be dispatched on
    // several threads at once, so each request waits for the one before to be answered: that
    // keeps the host's work in the order a client means it.
    void addLabels(int count)
    {
        const int chunk = 10000;
        std::vector<std::string> labels;
        std::vector<int> numbers;
        for (int first = 0; first < count; first += chunk)
        {
            labels.clear();
            for (int k = first; k < std::min(count, first + chunk); ++k)
                labels.push_back("label" + std::to_string(k));
            const int requestNr = m_requestNr++;
            m_space->sendNewLabels(requestNr, labels);
            const std::vector<int> added = m_labels->awaitNumbers(requestNr);
            if (added.size() != labels.size() || std::count(added.begin(), added.end(), 0) != 0)
                throw std::runtime_error("sendNewLabels: a label without an element number");
            numbers.insert(numbers.end(), added.begin(), added.end());
        }
        const int requestNr = m_requestNr++;
        m_set->flushInserts(requestNr, numbers, false);
        m_setCallBack->awaitConfirmation(requestNr, "flushInserts");
    }

    // Writes count doubles into P, on a square of S x S from (2, 2) on, in ascending tuple order,
    // one request at a time as addLabels does.
    void addValues(int count)
    {
        const int side = std::max(1, static_cast<int>(std::ceil(std::sqrt(double(count)))));
        const int chunk = 100000;
        std::vector<int> tuples;
        std::vector<double> values;
        for (int first = 0; first < count; first += chunk)
        {
            tuples.clear();
            values.clear();
            for (int k = first; k < std::min(count, first + chunk); ++k)
            {
                tuples.push_back(2 + k / side);
                tuples.push_back(2 + k % side);
                values.push_back(1.0 + k); // never 0, the default, which would remove the value
            }
            const int requestNr = m_requestNr++;
            m_parameter->flushDoubles(requestNr, tuples, values);
            m_parameterCallBack->awaitConfirmation(requestNr, "flushDoubles");
        }
    }

    size_t cardinality(RAPI::IData& data, const char* name)
    {
        RAPI::Status status;
        const int count = data.getCardinality(status);
        requireOk(status, std::string("getCardinality ") + name);
        return size_t(count);
    }
    RAPI::IData& set() { return *m_set; }
    RAPI::IData& parameter() { return *m_parameter; }

    // The whole label table of T; its labels' bytes.
    size_t readLabels(int& blocks)
    {
        m_labels->expectTable(m_requestNr);
        m_space->getLabels(m_requestNr++);
        return m_labels->awaitTable(blocks);
    }

    // Every element of T; the number of blocks.
    int readSetData(size_t cardinality)
    {
        m_setCallBack->expectElements(m_requestNr, cardinality);
        m_set->getSetData(m_requestNr++);
        return m_setCallBack->awaitElements();
    }

    // Opens the iterator over P, with blocks as large as the session allows; false with the
    // host's reason when it refuses.
    bool openIterator(int& blockSize, std::string& refusal)
    {
        RAPI::Status status;
        int dataVersion = 0;
        blockSize = INT_MAX;
        m_iterator = m_parameter->openIterator(m_iteratorCallBack.get(), blockSize, dataVersion, status);
        if (m_iterator && status.flags == 0)
            return true;
        refusal = status.messages.empty() ? describe(status) : status.messages.front().message;
        m_iterator = nullptr;
        return false;
    }

    // Reads every value of P through the iterator from its first value on, keeping window block
    // requests in flight; the number of values read.
    size_t drainIterator(int blockSize, size_t cardinality, int window, int& blocks)
    {
        const int generation = ++m_generation;
        RAPI::Status status;
        int dataVersion = 0;
        m_iterator->reset(generation, dataVersion, status);
        requireOk(status, "reset");
        m_iteratorCallBack->expectGeneration(generation, blockSize, cardinality);
        int requested = 0;
        int answered = 0;
        for (bool complete = false; !complete;)
        {
            for (; requested - answered < window; ++requested)
                m_iterator->requestNextBlock(generation);
            answered = m_iteratorCallBack->awaitRoom(requested, window, complete);
        }
        return m_iteratorCallBack->received(blocks);
    }

private:
    std::vector<ZERB::ISkeletonObject*> servants() const
    {
        return {m_labels.get(), m_setCallBack.get(), m_parameterCallBack.get(), m_iteratorCallBack.get()};
    }

    void open(ZERB::ICore& core, int maxTransmitSize, const std::string& hostConfig)
    {
        std::vector<std::string> arguments{VELMO_MODEL_HOST, "--service"};
        if (!hostConfig.empty())
            arguments.insert(arguments.end(), {"--zerbconfig", hostConfig});
        // The model host in slave mode over the in-memory test engine's plug-in folder.
        const SmartPtr<selftest::ArgumentStartInfo> start(new selftest::ArgumentStartInfo(arguments));
        start->addVariable("LD_LIBRARY_PATH", VELMO_MOCK_ENGINE_DIR);
        m_host = core.getChildProcessFactory()->createProcess(start.get());
        const SmartPtr<RAPI::IServer> server(m_host->getObjectRegister()->lookupSingleton<RAPI::IServer>("Server"));
        if (!server)
            throw std::runtime_error("the model host published no \"Server\"");
        RAPI::Status status;
        m_session = server->createSession("1.0", nullptr, status);
        requireOk(status, "createSession");
        RAPI::SessionOptions sessionOptions;
        sessionOptions.MaxTransmitSize = maxTransmitSize;
        m_session->openProject("model", sessionOptions, status);
        requireOk(status, "openProject");

        m_space = m_session->getElementSpace("T", m_labels.get(), status);
        requireOk(status, "getElementSpace T");
        m_set = data("T", kRootSet);
        m_set->initSetData(m_setCallBack.get(), status);
        requireOk(status, "initSetData T");
        m_parameter = data("P", kDoubleParameter);
        m_parameter->initData(m_parameterCallBack.get(), status);
        requireOk(status, "initData P");
    }

    // Closes the session and ends the host; the callbacks take no more calls. Idempotent.
    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        try
        {
            if (m_iterator)
                m_iterator->close();
            m_iterator = nullptr;
            m_space = nullptr;
            m_set = nullptr;
            m_parameter = nullptr;
            if (m_session)
            {
                RAPI::Status status;
                m_session->close(status);
            }
            m_session = nullptr;
            if (m_host)
                m_host->close();
            m_host = nullptr;
        }
        catch (const std::exception& error)
        {
            std::fprintf(stderr, "bench_model: closing the model host: %s\n", error.what());
        }
        for (ZERB::ISkeletonObject* servant : servants())
            servant->deactivate();
    }

    SmartPtr<RAPI::IData> data(const char* name, int kind)
    {
        std::string identifier = name;
        RAPI::Status status;
        SmartPtr<RAPI::IData> found(m_session->getData(identifier, kind, status));
        requireOk(status, std::string("getData ") + name);
        if (!found)
            throw std::runtime_error(std::string("getData ") + name + ": no data object");
        return found;
    }

    SmartPtr<ZERB::IChildProcess> m_host;
    SmartPtr<RAPI::ISession> m_session;
    SmartPtr<LabelsCallBack> m_labels;
    SmartPtr<DataCallBack> m_setCallBack;
    SmartPtr<DataCallBack> m_parameterCallBack;
    SmartPtr<IteratorCallBack> m_iteratorCallBack;
    SmartPtr<RAPI::IElementSpace> m_space;
    SmartPtr<RAPI::IData> m_set;
    SmartPtr<RAPI::IData> m_parameter;
    SmartPtr<RAPI::IIterator> m_iterator;
    int m_requestNr = 1;
    int m_generation = 0;
    bool m_closed = false;
};

void printTransfer(const Transfer& transfer)
{
    const double remote = median(transfer.remoteSeconds);
    const double plain = median(transfer.plainSeconds);
    const double engine = median(transfer.engineSeconds);
    std::printf("  %-28s %9zu %7d %9.2f %12.0f %9.3f %9.1f %8.2f %9.3f %8.2f %9.2f %8.2f\n", transfer.name.c_str(),
                transfer.elements, transfer.blocks, remote * 1e3, transfer.elements / remote, plain * 1e3,
                transfer.payloadBytes / plain / 1e6, remote / plain, engine * 1e3, remote / (engine + plain),
                transfer.firstRemote * 1e3, transfer.firstRemote / (transfer.firstEngine + transfer.firstPlain));
}

// Times one read in process; what must equal what the remote transfer delivered.
template <class Read>
void timeEngine(Transfer& transfer, size_t what, Read read)
{
    const Clock::time_point start = Clock::now();
    const size_t got = read();
    transfer.engineSeconds.push_back(secondsSince(start));
    if (got != what)
        throw std::runtime_error(transfer.name + " in process: " + std::to_string(got) + " where the service gave " +
                                 std::to_string(what));
}

void runSession(ZERB::ICore& core, PlainSocketPeer& plain, InProcessEngine& engine, const Options& options,
                int maxTransmitSize, const std::string& hostConfig)
{
    std::printf("MaxTransmitSize %d\n", maxTransmitSize);
    std::fflush(stdout);
    ModelSession session(core, maxTransmitSize, hostConfig);

    Clock::time_point start = Clock::now();
    session.addLabels(options.labels);
    const double labelSeconds = secondsSince(start);
    start = Clock::now();
    session.addValues(options.values);
    const double valueSeconds = secondsSince(start);
    const size_t setCard = session.cardinality(session.set(), "T");
    const size_t parameterCard = session.cardinality(session.parameter(), "P");
    std::printf("  built: T %zu elements (%d new labels in %.2f s), P %zu values (%d written in %.2f s)\n", setCard,
                options.labels, labelSeconds, parameterCard, options.values, valueSeconds);

    Transfer labels;
    labels.name = "getLabels T";
    Transfer setData;
    setData.name = "getSetData T";
    labels.elements = setData.elements = setCard;
    setData.payloadBytes = 4 * setCard;
    Transfer iterator;
    iterator.elements = parameterCard;
    iterator.payloadBytes = parameterCard * (2 * 4 + 8);
    int blockSize = 0;
    std::string refusal;
    const bool iterating = options.timeIterator && session.openIterator(blockSize, refusal);
    iterator.name = "iterator P, " + std::to_string(blockSize) + " per block";
    // The service's set blocks: four bytes per element number.
    const int setBlock = std::max(1, maxTransmitSize / 4);

    // Round 0 is the first round, set aside once it has run.
    for (int round = 0; round <= options.rounds; ++round)
    {
        if (options.timeLabels)
        {
            start = Clock::now();
            const size_t labelBytes = session.readLabels(labels.blocks);
            labels.remoteSeconds.push_back(secondsSince(start));
            if (round > 0 && labelBytes != labels.payloadBytes)
                throw std::runtime_error("getLabels: the labels' bytes changed between rounds");
            labels.payloadBytes = labelBytes;
            timePlain(plain, labels);
            timeEngine(labels, labelBytes, [&] { return engine.readLabels(setBlock); });
        }

        if (iterating)
        {
            start = Clock::now();
            const size_t values = session.drainIterator(blockSize, parameterCard, options.window, iterator.blocks);
            iterator.remoteSeconds.push_back(secondsSince(start));
            if (values != parameterCard)
                throw std::runtime_error("iterator: " + std::to_string(values) + " of " +
                                         std::to_string(parameterCard) + " values");
            timePlain(plain, iterator);
            timeEngine(iterator, values, [&] { return engine.drainParameter(blockSize); });
        }

        if (options.timeSetData)
        {
            start = Clock::now();
            setData.blocks = session.readSetData(setCard);
            setData.remoteSeconds.push_back(secondsSince(start));
            timePlain(plain, setData);
            timeEngine(setData, setCard, [&] { return engine.readSetData(setBlock); });
        }

        if (round == 0)
        {
            for (Transfer* transfer : {&labels, &iterator, &setData})
                if (!transfer->remoteSeconds.empty())
                    setFirstRoundAside(*transfer);
        }
    }

    const std::string heading = "median of " + std::to_string(options.rounds) + " rounds";
    std::printf("  %-28s %9s %7s %9s %12s %9s %9s %8s %9s %8s %9s %8s\n", heading.c_str(), "elements", "blocks", "ms",
                "elements/s", "plain ms", "plain MB/s", "ratio", "engine ms", "/(e+p)", "first ms", "/(e+p)");
    if (options.timeLabels)
        printTransfer(labels);
    if (iterating)
        printTransfer(iterator);
    else if (options.timeIterator)
        std::printf("  iterator: not served by this host (%s)\n", refusal.c_str());
    if (options.timeSetData)
        printTransfer(setData);
    std::printf("  payload: labels %zu bytes, iterator %zu bytes (16 per value), set %zu bytes (4 per element)\n",
                labels.payloadBytes, iterator.payloadBytes, setData.payloadBytes);
    std::fflush(stdout);
}

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const BenchOption option(argv[i]);
        const std::string& name = option.name;
        const std::string& value = option.value;
        const long number = option.number;
        const bool whole = option.whole();
        char* end = nullptr;
        if (name == "--labels" && whole)
            options.labels = int(number);
        else if (name == "--values" && whole)
            options.values = int(number);
        else if (name == "--rounds" && whole && number > 0)
            options.rounds = int(number);
        else if (name == "--window" && whole && number > 0)
            options.window = int(number);
        else if (name == "--socket-buffers" && whole)
            options.socketBuffers = int(number);
        else if (name == "--charset" && !value.empty())
            options.charset = value;
        else if (name == "--encoding" && (value == "binary" || value == "json"))
            options.encoding = value;
        else if (name == "--transfers")
        {
            options.timeLabels = options.timeIterator = options.timeSetData = false;
            for (size_t at = 0; at <= value.size();)
            {
                const size_t comma = std::min(value.find(',', at), value.size());
                const std::string transfer = value.substr(at, comma - at);
                if (transfer == "labels")
                    options.timeLabels = true;
                else if (transfer == "iterator")
                    options.timeIterator = true;
                else if (transfer == "setdata")
                    options.timeSetData = true;
                else
                    return false;
                at = comma + 1;
            }
        }
        else if (name == "--transmit-sizes" && !value.empty())
        {
            options.transmitSizes.clear();
            for (size_t at = 0; at <= value.size();)
            {
                const size_t comma = std::min(value.find(',', at), value.size());
                const long size = std::strtol(value.substr(at, comma - at).c_str(), &end, 10);
                if (*end != '\0' || size < 4 || size > INT_MAX)
                    return false;
                options.transmitSizes.push_back(int(size));
                at = comma + 1;
            }
        }
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parseOptions(argc, argv, options))
    {
        std::fprintf(stderr, "usage: bench_model [--labels=<n>] [--values=<n>] [--rounds=<n>] [--window=<n>] "
                             "[--transmit-sizes=<bytes>[,<bytes>...]] [--socket-buffers=<bytes>] [--charset=<name>] "
                             "[--encoding=binary|json] [--transfers=labels,iterator,setdata]\n");
        return 2;
    }
    // Forked before the core starts its threads.
    PlainSocketPeer plain;
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn());

    const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    config->setInvocationTimeout(int(std::chrono::milliseconds(kTransferWait).count()));
    std::string hostConfig;
    if (options.socketBuffers >= 0)
        config->setSocketBufferSize(options.socketBuffers);
    if (!options.charset.empty())
        config->setActiveCharSet(options.charset.c_str());
    if (!options.encoding.empty())
    {
        // The client offers one encoding; the host, offering both, takes it.
        config->setJSONAllowed(options.encoding == "json");
        config->setBinaryAllowed(options.encoding == "binary");
    }
    if (options.socketBuffers >= 0 || !options.charset.empty())
    {
        // The host reads the same settings from a file.
        char path[] = "/tmp/velmo-bench-model-XXXXXX";
        const int file = mkstemp(path);
        if (file < 0)
        {
            std::perror("bench_model: the model host's configuration");
            return 1;
        }
        ::close(file);
        hostConfig = path;
        std::ofstream out(hostConfig);
        config->store(out);
    }
    int status = 0;
    const SmartPtr<ZERB::ICore> core(ZERB::ICore::createInstance(nullptr, config.get()));
    try
    {
        std::printf("encoding %s\n", options.encoding.empty() ? "binary (both offered)" : options.encoding.c_str());
        InProcessEngine engine(std::string(VELMO_MOCK_ENGINE_DIR) + "/libq7uco_ifc.so");
        engine.build(options.labels, options.values);
        for (int maxTransmitSize : options.transmitSizes)
            runSession(*core, plain, engine, options, maxTransmitSize, hostConfig);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "bench_model: %s\n", error.what());
        status = 1;
    }
    core->shutdown(false);
    if (!hostConfig.empty())
        std::remove(hostConfig.c_str());
    log4cxx::LogManager::shutdown();
    return status;
}
