/*
 * Carries one client write into the engine and its outcome back to the client. A set method copies
 * the tuples and turns the values into engine records, fits compares the two lists, run passes
 * them to the engine in one call, and complete reports the result. m_Status links the last two
 * steps: run leaves warnings, engine errors and exceptions there, and complete sends whatever it
 * finds.
 */
#include "q7rapilib/Flusher.h"

#include "q7rapilib/Data.h"
#include "q7rapilib/ErrorHandling.h"

#include "Common/Logging.h"

#include <exception>

namespace q7rapilib {

namespace {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.Flusher")

const char* const kClassName = "Data";

} // namespace

// data must not be null: its callback and name are read right here.
Flusher::Flusher(Data* data, int requestNr) : m_Data(data), m_CallBack(data->getCallBack()), m_RequestNr(requestNr)
{
    LOG4CXX_TRACE(logger(), "ctor( " << data->getName() << ", " << requestNr << ")");
}

Flusher::~Flusher()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

void Flusher::setDoubles(const std::vector<int>& tuples, const std::vector<double>& values)
{
    LOG4CXX_TRACE(logger(), "setDoubles[" << m_Data->getName() << "]( [size=" << tuples.size()
                                          << "], [size=" << values.size() << "])");
    m_Tuples = tuples;
    m_Values.assign(values.size(), q7ifc::Value{});
    for (size_t i = 0; i < values.size(); ++i)
        m_Values[i].Double = values[i];
}

void Flusher::setInts(const std::vector<int>& tuples, const std::vector<int>& values)
{
    LOG4CXX_TRACE(logger(), "setInts[" << m_Data->getName() << "]( [size=" << tuples.size()
                                       << "], [size=" << values.size() << "])");
    m_Tuples = tuples;
    m_Values.assign(values.size(), q7ifc::Value{});
    for (size_t i = 0; i < values.size(); ++i)
        m_Values[i].Int = values[i];
}

void Flusher::setBools(const std::vector<int>& tuples, const std::vector<bool>& values)
{
    LOG4CXX_TRACE(logger(), "setBools[" << m_Data->getName() << "]( [size=" << tuples.size()
                                        << "], [size=" << values.size() << "])");
    m_Tuples = tuples;
    m_Values.assign(values.size(), q7ifc::Value{});
    // A truth value travels in the Int field as 1 or 0; the iterator reads it back as Int != 0.
    for (size_t i = 0; i < values.size(); ++i)
        m_Values[i].Int = values[i] ? 1 : 0;
}

void Flusher::setStrings(const std::vector<int>& tuples, const std::vector<std::string>& values)
{
    LOG4CXX_TRACE(logger(), "setStrings[" << m_Data->getName() << "]( [size=" << tuples.size()
                                          << "], [size=" << values.size() << "])");
    m_Tuples = tuples;
    // The texts are placed first: the values point into them, so they must not move afterwards.
    m_Texts = values;
    m_Values.assign(values.size(), q7ifc::Value{});
    for (size_t i = 0; i < m_Texts.size(); ++i)
    {
        // Length counts the terminating zero: "abc" is passed with 4, an empty text with 1.
        m_Values[i].Length = static_cast<int>(m_Texts[i].size()) + 1;
        m_Values[i].String = &m_Texts[i][0];
    }
}

bool Flusher::fits() const
{
    const int dimension = m_Data->getDimension();
    // With dimension 3, two values need six entries; with dimension 0 the tuple list must be
    // empty. A negative dimension is refused before the cast, which would turn it into a huge
    // unsigned number.
    return dimension >= 0 && m_Tuples.size() == m_Values.size() * static_cast<size_t>(dimension);
}

void Flusher::run(q7ifc::IVelmo* velmo)
{
    LOG4CXX_TRACE(logger(), "run[" << m_Data->getName() << "]");
    const char* name = m_Data->getName();
    try
    {
        // The data object may have closed while the write was queued. The engine is then left
        // alone, and complete still answers the request, with this warning.
        if (m_Data->getHandle() == -2)
        {
            setWarning(m_Status, kClassName, name, "Identifier was closed before data was assigned");
            return;
        }
        const int count = static_cast<int>(m_Values.size());
        // data() of an empty vector need not be null, so null is passed explicitly.
        int* tuples = m_Tuples.empty() ? nullptr : m_Tuples.data();
        q7ifc::Value* values = m_Values.empty() ? nullptr : m_Values.data();
        // The texts choose the call, since setStrings alone fills them. A string write without
        // values therefore takes the numeric call with a count of 0.
        const int done = m_Texts.empty() ? velmo->ValueAssignMultiN(m_Data->getHandle(), count, tuples, values)
                                         : velmo->ValueAssignMultiS(m_Data->getHandle(), count, tuples, values);
        if (!done)
            getLastVelmoError(velmo, kClassName, name, m_Status);
    }
    catch (const std::exception& e)
    {
        // The client waits for the outcome: a write that failed must not be confirmed as done.
        setError(m_Status, 0, kClassName, name, e.what(), VelmoEngineError);
    }
    catch (...)
    {
        setError(m_Status, 0, kClassName, name, "unknown exception", VelmoEngineError);
    }
}

void Flusher::complete()
{
    LOG4CXX_TRACE(logger(), "complete[" << m_Data->getName() << "]");
    if (!m_CallBack)
    {
        LOG4CXX_WARN(logger(), m_Data->getName() << ": no callback for the confirmation of request " << m_RequestNr);
        return;
    }
    // An exception from the callback ends here; the report is logged and not repeated.
    try
    {
        m_CallBack->flushComplete(m_RequestNr, m_Status);
    }
    catch (const std::exception& e)
    {
        LOG4CXX_WARN(logger(), m_Data->getName() << ": confirming request " << m_RequestNr << " failed: " << e.what());
    }
    catch (...)
    {
        LOG4CXX_WARN(logger(), m_Data->getName() << ": confirming request " << m_RequestNr << " failed");
    }
}

RAPI::Status& Flusher::status()
{
    return m_Status;
}

int Flusher::requestNr() const
{
    return m_RequestNr;
}

std::size_t Flusher::heldBytes() const
{
    // Capacities, not sizes, because the allocation is what takes memory. run and complete resize
    // none of these lists, so the result is the same before and after the write.
    std::size_t bytes = kOverhead + m_Tuples.capacity() * sizeof(int) + m_Values.capacity() * sizeof(q7ifc::Value) +
                        m_Texts.capacity() * sizeof(std::string);
    // A short text lives in its string object, counted with the list.
    const std::size_t inPlace = std::string().capacity();
    // A separately allocated text with capacity 40 adds 40 + 1 + 16 = 57 bytes, the 1 being its
    // terminator.
    for (const std::string& text : m_Texts)
        if (text.capacity() > inPlace)
            bytes += text.capacity() + 1 + kTextOverhead;
    return bytes;
}

} // namespace q7rapilib
