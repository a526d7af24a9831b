#include "q7rapilib/ElementSpace.h"

#include "q7rapilib/EngineValue.h"
#include "q7rapilib/ErrorHandling.h"
#include "q7rapilib/Session.h"

#include "q7ifc/IVelmo.h"
#include "q7ifc/TextCopy.h"

#include "RAPI/rapiIds.h"
#include "RAPI/rapiStub.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "ZERB/IConnection.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IRemoteInvocationContext.h"
#include "ZERB/IRemoteObject.h"
#include "ZERB/IRemoteRequest.h"
#include "ZERB/TimeOutException.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace q7rapilib {

namespace {

COMMON_DEFINE_LOGGER(logger, "q7rapilib.ElementSpace")

const char* const kClassName = "RootSet";
const char* const kClosedText = "the element space is closed";
// The engine's codes for "no element with that number": an empty entry of the table, no failure.
const int kNoSuchElement = 134;
const size_t kFirstLabelLength = 15;
// A label whose needed size keeps changing between two reads is given up after this many.
const int kLabelReads = 8;
// Bytes a label counts for in a block.
const int64_t kBytesPerName = 8;
// Labels read under one hold of the engine lock.
const std::ptrdiff_t kLabelsPerHold = 1024;

} // namespace

ElementSpace::ElementSpace(const char* name, int handle, int dataVersion, ThreadState& engineLock, Session* session,
                           RAPI::IElementSpaceCallBack* callback)
    : m_CallBack(callback),
      m_DataVersion(dataVersion),
      m_Handle(handle),
      m_Name(name ? name : ""),
      m_Session(session),
      m_EngineLock(engineLock)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

ElementSpace::~ElementSpace() noexcept = default;

const char* ElementSpace::getName() const
{
    LOG4CXX_TRACE(logger(), "getName");
    return m_Name.c_str();
}

int ElementSpace::getHandle() const
{
    LOG4CXX_TRACE(logger(), "getHandle");
    return m_Handle;
}

q7ifc::IVelmo* ElementSpace::usableEngine() const
{
    if (m_Handle == -2 || !m_Session)
        return nullptr;
    return m_Session->getVelmo();
}

void ElementSpace::replyNoNames(int requestNr, const RAPI::Status& status)
{
    if (m_CallBack)
        m_CallBack->onElementNames(requestNr, 0, 0, std::vector<std::string>(), status);
    else
        LOG4CXX_WARN(logger(), "no callback for the labels of " << Common::Redaction::escapeForLog(m_Name));
}

bool ElementSpace::readElements(std::vector<int>& elements, RAPI::Status& status)
{
    // The handle's read position is this object's alone; two requests reading at once would move
    // it under each other.
    Common::AutoLock reading(m_ReadLock);
    int count = 0;
    {
        Common::AutoLock engine(m_EngineLock.mutex());
        q7ifc::IVelmo* velmo = usableEngine();
        if (!velmo)
            return false;
        if (!velmo->ValueCard(m_Handle, &count))
        {
            LOG4CXX_ERROR(logger(), "getVelmo()->ValueCard(m_Handle, &card)");
            getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
            return true;
        }
        if (count <= 0)
            return true;
        if (!velmo->ValueResetHandle(m_Handle))
        {
            LOG4CXX_ERROR(logger(), "getVelmo()->ValueResetHandle(m_Handle)");
            getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
            return true;
        }
    }
    // Sized by what the engine delivers, never ahead of it by the count alone.
    std::vector<q7ifc::Value> values;
    for (int64_t read = 0; read < count;)
    {
        // The engine lock is given up between reads, so a large set holds up no other request long.
        const int asked = static_cast<int>(std::min<int64_t>(count - read, kElementsPerRead));
        const size_t filled = elements.size();
        elements.resize(filled + static_cast<size_t>(asked));
        values.resize(static_cast<size_t>(asked));
        int delivered = asked;
        {
            Common::AutoLock engine(m_EngineLock.mutex());
            q7ifc::IVelmo* velmo = usableEngine();
            if (!velmo)
                return false;
            if (!velmo->ValueNextMultiN(m_Handle, &delivered, elements.data() + filled, values.data()))
            {
                // No next element ends the set; any other failure the request.
                getLastVelmoErrorExcept(velmo, kEngineNoNextValue, kClassName, m_Name.c_str(), status);
                if (status.flags != 0)
                {
                    LOG4CXX_ERROR(logger(), "getVelmo()->ValueNextMultiN(m_Handle, &count, &elements[0], &values[0])");
                    return true;
                }
                delivered = 0;
            }
        }
        // Fewer than the count: the set shrank since it was counted; what was read is the set.
        delivered = std::max(0, std::min(delivered, asked));
        elements.resize(filled + static_cast<size_t>(delivered));
        if (delivered == 0)
            break;
        read += delivered;
    }
    // A table of an int's length cannot hold a number that is no index of it.
    elements.erase(
        std::remove_if(elements.begin(), elements.end(),
                       [](int element) { return element < 0 || element == std::numeric_limits<int>::max(); }),
        elements.end());
    // The engine delivers a set in ascending order; only another order costs a sort.
    if (!std::is_sorted(elements.begin(), elements.end()))
        std::sort(elements.begin(), elements.end());
    elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
    return true;
}

// One block of the table on its way to the callback. Across a connection its names go straight
// into the one-way request as they are fetched, so a block holds about the bytes it sends (a few
// per empty name), not a string object per name (about four times as much); an in-process callback
// gets them gathered. Used by the thread of one request; send is called without the engine lock.
// Making the request and sending it throw ZERB::TimeOutException once the connection is gone.
class ElementSpace::NamesBlock
{
public:
    NamesBlock(RAPI::IElementSpaceCallBack& callBack, ZERB::IRemoteObject* remote, int requestNr, int totalLength,
               int offset, int length)
        : m_CallBack(callBack), m_RequestNr(requestNr), m_TotalLength(totalLength), m_Offset(offset)
    {
        if (!remote)
        {
            m_Names.reserve(static_cast<size_t>(length));
            return;
        }
        m_Request = remote->createRequest(RAPI::ElementSpaceCallBackIds::Method::Info::onElementNames, nullptr, 0);
        m_Arguments = &m_Request->getPacketInserter();
        m_Arguments->enterScope(RAPI::ElementSpaceCallBackIds::Method::onElementNames::InArg::Names);
        m_Arguments->insertInt(0, requestNr);
        m_Arguments->insertInt(1, totalLength);
        m_Arguments->insertInt(2, offset);
        m_Arguments->insertStringSequenceHeader(3, static_cast<unsigned long>(length));
    }

    // The next entry of the block.
    void add(const std::string& name)
    {
        if (m_Arguments)
            m_Arguments->insertStringSequenceElem(name);
        else
            m_Names.push_back(name);
    }

    // REQUIRES: every entry of the block was added.
    void send(const RAPI::Status& status)
    {
        if (!m_Arguments)
        {
            m_CallBack.onElementNames(m_RequestNr, m_TotalLength, m_Offset, m_Names, status);
            return;
        }
        m_Arguments->insertRecord(4, status);
        m_Arguments->leaveScope();
        m_Request->execute();
    }

private:
    RAPI::IElementSpaceCallBack& m_CallBack;
    const int m_RequestNr;
    const int m_TotalLength;
    const int m_Offset;
    // Across a connection: the request, dropped unsent when the block is not finished.
    Common::SmartPtr<ZERB::IRemoteRequest> m_Request;
    ZERB::IPacketInserter* m_Arguments = nullptr;
    // In process.
    std::vector<std::string> m_Names;
};

void ElementSpace::getLabels(int const& requestNr)
{
    LOG4CXX_TRACE(logger(), "getLabels");
    RAPI::Status status;
    status.flags = 0;
    std::vector<int> elements;
    if (!readElements(elements, status))
        return;
    if (status.flags != 0 || elements.empty())
    {
        replyNoNames(requestNr, status);
        return;
    }
    if (!m_CallBack)
    {
        LOG4CXX_WARN(logger(), "no callback for the labels of " << Common::Redaction::escapeForLog(m_Name));
        return;
    }
    // The whole table from 0, whatever the gaps: a client assembles it and counts its names up to
    // totalLength. Only the elements cost engine calls; a block of numbers without any costs its
    // empty names and its packet, which waits for room on the connection, so a table far larger
    // than the set takes time at the pace the client reads, and never more than one block's
    // packet of memory.
    const int totalLength = elements.back() + 1;
    const int blockSize =
        static_cast<int>(std::max<int64_t>(1, static_cast<int64_t>(m_Session->getMaxTransmitSize()) / kBytesPerName));
    // A table far larger than the set would otherwise go on being made, and each block's send
    // failing, for a client that has left, until its session closes.
    const ZERB::IRemoteInvocationContext* call = ZERB::IRemoteInvocationContext::current();
    const ZERB::IConnection* requester = call ? call->getConnection() : nullptr;
    const RAPI::ElementSpaceCallBackStub* stub = dynamic_cast<const RAPI::ElementSpaceCallBackStub*>(m_CallBack.get());
    ZERB::IRemoteObject* remote = stub ? stub->getRemoteObject() : nullptr;
    std::vector<std::string> labels;
    std::vector<int>::const_iterator element = elements.begin();
    for (int offset = 0; offset < totalLength;)
    {
        if (requester && !requester->isOpen())
        {
            LOG4CXX_DEBUG(logger(), "the client of the labels of " << Common::Redaction::escapeForLog(m_Name)
                                                                   << " has gone; " << offset << " of " << totalLength
                                                                   << " sent");
            return;
        }
        const int blockLength = std::min(blockSize, totalLength - offset);
        const std::vector<int>::const_iterator blockEnd =
            std::lower_bound(element, elements.cend(), offset + blockLength);
        try
        {
            NamesBlock block(*m_CallBack, remote, requestNr, totalLength, offset, blockLength);
            if (!fetchLabels(element, blockEnd, offset, offset + blockLength, labels, block, status))
                return;
            if (status.flags != 0)
            {
                replyNoNames(requestNr, status);
                return;
            }
            block.send(status);
        }
        catch (const ZERB::TimeOutException&)
        {
            // A one-way call never waits for an answer: a closed connection is not an error, and the
            // next block finds the client gone.
        }
        element = blockEnd;
        offset += blockLength;
    }
}

bool ElementSpace::fetchLabels(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                               int offset, int end, std::vector<std::string>& labels, NamesBlock& block,
                               RAPI::Status& status)
{
    static const std::string empty;
    int next = offset;
    // At least one hold per block, also for a block without elements: it is where a closed session
    // or element space ends the request.
    do
    {
        const size_t held = static_cast<size_t>(std::min<std::ptrdiff_t>(last - first, kLabelsPerHold));
        if (labels.size() < held)
            labels.resize(held);
        {
            // The engine lock is given up now and then, so other requests of the session go on; it
            // covers the engine calls only, never the writing of the block.
            Common::AutoLock engine(m_EngineLock.mutex());
            q7ifc::IVelmo* velmo = usableEngine();
            if (!velmo)
                return false;
            for (size_t i = 0; i < held; ++i)
                if (!fetchLabel(*velmo, first[static_cast<std::ptrdiff_t>(i)], labels[i], status))
                    return true;
        }
        for (size_t i = 0; i < held; ++i, ++first)
        {
            for (; next < *first; ++next)
                block.add(empty);
            block.add(labels[i]);
            ++next;
        }
    } while (first != last);
    for (; next < end; ++next)
        block.add(empty);
    return true;
}

bool ElementSpace::fetchLabel(q7ifc::IVelmo& velmo, int element, std::string& label, RAPI::Status& status)
{
    label.resize(kFirstLabelLength);
    for (int read = 0; read < kLabelReads; ++read)
    {
        const int bufferSize = static_cast<int>(label.size()) + 1;
        q7ifc::StringRecord record{bufferSize, &label[0]};
        if (!velmo.SetElementToName(m_Handle, element, &record))
        {
            int code = 0;
            std::string text(q7ifc::LastErrorBufferSize, '\0');
            velmo.APILastError(&code, &text[0]);
            if (code == 0 || code == kNoSuchElement)
            {
                label.clear();
                return true;
            }
            text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
            setError(status, code, kClassName, m_Name.c_str(), text.c_str(), VelmoEngineError);
            return false;
        }
        if (record.Length <= bufferSize)
        {
            label.resize(static_cast<size_t>(std::max(record.Length - 1, 0)));
            return true;
        }
        label.resize(static_cast<size_t>(record.Length - 1));
    }
    setError(status, 0, kClassName, m_Name.c_str(), "a label's length kept changing while it was read",
             VelmoEngineError);
    return false;
}

void ElementSpace::sendNewLabels(int const& requestNr, std::vector<std::string> const& labels)
{
    LOG4CXX_TRACE(logger(), "sendnewLabels");
    std::vector<int> numbers(labels.size(), 0);
    RAPI::Status status;
    status.flags = 0;
    for (size_t i = 0; i < labels.size() && status.flags != 1; ++i)
    {
        Common::AutoLock engine(m_EngineLock.mutex());
        q7ifc::IVelmo* velmo = usableEngine();
        if (!velmo)
        {
            // Nothing was added: the client must not take the zeros for element numbers.
            LOG4CXX_DEBUG(logger(),
                          "Velmo already closed "
                              << "getVelmo()->SetElementNumber(m_Handle, lab, 1, &newnumbers[l], &isCreated)");
            setError(status, 0, kClassName, m_Name.c_str(), kClosedText, VelmoBadRequest);
            break;
        }
        std::vector<char> label(labels[i].begin(), labels[i].end());
        label.push_back('\0');
        int isCreated = 0;
        if (!velmo->SetElementNumber(m_Handle, label.data(), 1, &numbers[i], &isCreated))
        {
            LOG4CXX_ERROR(logger(), "getVelmo()->SetElementNumber(m_Handle, lab, 1, &newnumbers[l], &isCreated)");
            getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        }
    }
    if (m_CallBack)
        m_CallBack->newElementNumbers(requestNr, numbers, status);
    else
        LOG4CXX_WARN(logger(), "no callback for the element numbers of " << Common::Redaction::escapeForLog(m_Name));
}

bool ElementSpace::isChanged(RAPI::Status& status)
{
    LOG4CXX_TRACE(logger(), "isChanged");
    q7ifc::IVelmo* velmo = usableEngine();
    if (!velmo)
        return false;
    int version = 0;
    if (!velmo->IdentifierDataVersion(m_Handle, &version))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->IdentifierDataVersion(m_Handle, &newversion)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
        return false;
    }
    if (m_DataVersion >= version)
        return false;
    m_DataVersion = version;
    return true;
}

void ElementSpace::internalClose(RAPI::Status& status)
{
    q7ifc::IVelmo* velmo = usableEngine();
    if (velmo && !velmo->IdentifierHandleDelete(m_Handle))
    {
        LOG4CXX_ERROR(logger(), "getVelmo()->IdentifierHandleDelete(m_Handle)");
        getLastVelmoError(velmo, kClassName, m_Name.c_str(), status);
    }
    m_Handle = -2;
    deactivate();
}

} // namespace q7rapilib
