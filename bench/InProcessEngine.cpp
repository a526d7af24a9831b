/*
 * Drives the engine interface of a loaded plug-in directly. The constructor opens the project and
 * takes handles to T and P; build() fills both, after which the read methods can run in any order
 * and repeatedly. The set reads share readElements(), and results stay in member buffers that a
 * later read of the same kind overwrites. Most engine calls go through check(), which turns a
 * failure into an exception, while a failing ValueNextMultiN simply ends its loop.
 */
#include "InProcessEngine.h"

#include "q7ifc/IVelmo.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// The engine's code for "no element with that number".
const int kNoSuchElement = 134;
// A label is read into a buffer of this many bytes first, as the service does.
const int kFirstLabelBuffer = 16;
// APILastError writes at most this many bytes.
const size_t kErrorTextBuffer = 4096;

// Gives the engine's text parameters a modifiable, terminated copy, which c_str() of a const
// string cannot offer.
std::vector<char> writable(const std::string& text)
{
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return copy;
}

} // namespace

InProcessEngine::InProcessEngine(const std::string& plugin)
{
    if (!m_library.Open(plugin.c_str()))
        throw std::runtime_error("the engine plug-in " + plugin + ": " + m_library.lastError());
    using GetInterface = q7ifc::IVelmo* (*)();
    const auto getInterface = reinterpret_cast<GetInterface>(m_library.GetProcAddress("getInterface"));
    m_engine = getInterface ? getInterface() : nullptr;
    if (!m_engine)
    {
        // The destructor does not run after a throw here, so the library is closed by hand.
        m_library.Close();
        throw std::runtime_error("the engine plug-in " + plugin + " hands out no engine");
    }
    std::vector<char> commandLine = writable("\"model\" --as-server ");
    try
    {
        check(m_engine->ServerProjectOpen(commandLine.data(), &m_project), "ServerProjectOpen");
        m_set = handle("T");
        m_parameter = handle("P");
    }
    catch (...)
    {
        m_engine->ProjectClose(m_project, q7ifc::False);
        m_library.Close();
        throw;
    }
}

InProcessEngine::~InProcessEngine()
{
    // The project closes first, since the engine's code lives in the library that Close() unloads.
    m_engine->ProjectClose(m_project, q7ifc::False);
    m_library.Close();
}

// A result of zero means failure; the code and text for the exception are then fetched from
// APILastError.
void InProcessEngine::check(int result, const char* call)
{
    if (result)
        return;
    int code = 0;
    std::vector<char> text(kErrorTextBuffer, '\0');
    m_engine->APILastError(&code, text.data());
    throw std::runtime_error(std::string("in process: ") + call + ": error " + std::to_string(code) + ": " +
                             text.data());
}

int InProcessEngine::handle(const char* name)
{
    std::vector<char> text = writable(name);
    int created = 0;
    check(m_engine->IdentifierHandleCreate(text.data(), nullptr, nullptr, 0, &created), "IdentifierHandleCreate");
    return created;
}

void InProcessEngine::build(int labels, int values)
{
    std::vector<int> numbers(size_t(std::max(labels, 0)), 0);
    for (int k = 0; k < labels; ++k)
    {
        std::vector<char> label = writable("label" + std::to_string(k));
        int created = 0;
        // numbers[k] receives the element number of label k, for the single call below that adds
        // them all to T.
        check(m_engine->SetElementNumber(m_set, label.data(), 1, &numbers[size_t(k)], &created), "SetElementNumber");
    }
    check(m_engine->SetAddElementRecursiveMulti(m_set, labels, numbers.data()), "SetAddElementRecursiveMulti");

    // The side of the smallest square that holds all values, filled row by row: 10 values give
    // side 4, and k = 9 lands on (2 + 9 / 4, 2 + 9 % 4) = (4, 3) with value 10.
    const int side = std::max(1, static_cast<int>(std::ceil(std::sqrt(double(values)))));
    std::vector<int> tuples;
    std::vector<q7ifc::Value> records(size_t(std::max(values, 0)));
    tuples.reserve(2 * records.size());
    for (int k = 0; k < values; ++k)
    {
        tuples.push_back(2 + k / side);
        tuples.push_back(2 + k % side);
        records[size_t(k)].Double = 1.0 + k;
    }
    check(m_engine->ValueAssignMultiN(m_parameter, values, tuples.data(), records.data()), "ValueAssignMultiN");
}

// Each round grows m_elements by a block, lets the engine write into the new tail and cuts off
// what was not filled. Ten elements at blockSize 4 arrive as 4, 4 and 2; eight arrive as 4, 4 and
// a final 0. blockSize must be at least 1, as with 0 no count could be short enough to end the
// loop.
void InProcessEngine::readElements(int set, int blockSize)
{
    m_elements.clear();
    std::vector<q7ifc::Value> records(static_cast<size_t>(blockSize));
    check(m_engine->ValueResetHandle(set), "ValueResetHandle");
    for (;;)
    {
        const size_t filled = m_elements.size();
        m_elements.resize(filled + size_t(blockSize));
        int count = blockSize;
        if (!m_engine->ValueNextMultiN(set, &count, m_elements.data() + filled, records.data()))
            count = 0; // the end of the elements
        m_elements.resize(filled + size_t(std::max(count, 0)));
        if (count < blockSize)
            return;
    }
}

size_t InProcessEngine::readLabels(int blockSize)
{
    readElements(m_set, blockSize);
    // The dereference of max_element below needs at least one element.
    if (m_elements.empty())
        return 0;
    const int last = *std::max_element(m_elements.begin(), m_elements.end());
    m_labels.assign(size_t(last) + 1, std::string());
    size_t bytes = 0;
    for (int element : m_elements)
    {
        std::string& label = m_labels[size_t(element)];
        // 15 characters plus the string's own terminator make up the 16 bytes offered to the
        // engine.
        label.resize(kFirstLabelBuffer - 1);
        q7ifc::StringRecord record{kFirstLabelBuffer, &label[0]};
        if (!m_engine->SetElementToName(m_set, element, &record))
        {
            int code = 0;
            std::vector<char> text(kErrorTextBuffer, '\0');
            m_engine->APILastError(&code, text.data());
            // This one code leaves an empty entry in the table; a different one ends the read.
            if (code != kNoSuchElement)
                throw std::runtime_error("in process: SetElementToName: error " + std::to_string(code));
            label.clear();
            continue;
        }
        // Length comes back as the size needed, terminator included: a label of 20 characters
        // gives 21, so the text is resized to 20 and read again. The record is rebuilt because
        // resize may move the text.
        if (record.Length > kFirstLabelBuffer)
        {
            label.resize(size_t(record.Length) - 1);
            record = q7ifc::StringRecord{record.Length, &label[0]};
            check(m_engine->SetElementToName(m_set, element, &record), "SetElementToName");
        }
        label.resize(size_t(std::max(record.Length - 1, 0)));
        bytes += label.size();
    }
    return bytes;
}

size_t InProcessEngine::drainParameter(int blockSize)
{
    // Created anew for each drain, so it has to be deleted on both ways out, the normal one and
    // the throwing one.
    const int iterator = handle("P");
    m_tuples.clear();
    m_values.clear();
    std::vector<q7ifc::Value> records(static_cast<size_t>(blockSize));
    try
    {
        check(m_engine->ValueResetHandle(iterator), "ValueResetHandle");
        for (;;)
        {
            const size_t filled = m_values.size();
            // A tuple takes two ints, so its offsets are twice those of the values: with 8 values
            // read, the next block starts at index 16.
            m_tuples.resize(2 * (filled + size_t(blockSize)));
            int count = blockSize;
            if (!m_engine->ValueNextMultiN(iterator, &count, m_tuples.data() + 2 * filled, records.data()))
                count = 0; // no next value
            count = std::max(count, 0);
            m_tuples.resize(2 * (filled + size_t(count)));
            m_values.resize(filled + size_t(count));
            for (int k = 0; k < count; ++k)
                m_values[filled + size_t(k)] = records[size_t(k)].Double;
            if (count < blockSize)
                break;
        }
    }
    catch (...)
    {
        m_engine->IdentifierHandleDelete(iterator);
        throw;
    }
    m_engine->IdentifierHandleDelete(iterator);
    return m_values.size();
}

size_t InProcessEngine::readSetData(int blockSize)
{
    int card = 0;
    check(m_engine->ValueCard(m_set, &card), "ValueCard");
    // The block is no larger than the set, and an empty set still gets 1, which readElements()
    // needs. With 10 elements and blockSize 1000 the block is 10, and a second call finds the end.
    readElements(m_set, std::max(1, std::min(card, blockSize)));
    return m_elements.size();
}
