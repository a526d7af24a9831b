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
#include "ZERB/IPacket.h"
#include "ZERB/IPacketInserter.h"
#include "ZERB/IRemoteInvocationContext.h"
#include "ZERB/IRemoteObject.h"
#include "ZERB/IRemoteRequest.h"
#include "ZERB/TimeOutException.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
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
// In process, where no packet carries a block, a name counts for this many bytes of the transmit
// size.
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

// One request's table on its way to the callback, block by block. The engine's labels are read
// straight into one text (readText), after those already staged, and staged from there in order
// (the labels' ends and table numbers beside the text; empty entries only counted) until the next
// one would take the block past its size; then the block's request is made with its count, the
// names are written into it from the text and it is sent; labels already read beyond the block
// move to the front of the text. Across a connection a block's size is its packet's
// length in the callback's encoding, measured before any count is written, so no block passes the
// transmit size whatever its labels take once encoded (an entry that alone passes it goes alone);
// an in-process callback gets blocks of MaxTransmitSize / 8 names in vectors that are reused.
// Memory follows one block: its staged labels, the labels read ahead of it (up to the transmit
// size's bytes and one label more, see readEnough) and its packet. Used by the thread of one
// request; send is called without the engine lock.
class ElementSpace::LabelBlocks
{
public:
    LabelBlocks(RAPI::IElementSpaceCallBack& callBack, ZERB::IRemoteObject* remote, int requestNr, int totalLength,
                int maxTransmitSize)
        : m_CallBack(callBack),
          m_Remote(remote),
          m_RequestNr(requestNr),
          m_TotalLength(totalLength),
          m_ReadAhead(static_cast<size_t>(std::max(1, maxTransmitSize)))
    {
        if (!remote)
        {
            m_Budget = std::max<int64_t>(1, static_cast<int64_t>(maxTransmitSize) / kBytesPerName);
            return;
        }
        // A block with no names, at the largest offset the table has: what every block's packet takes
        // beyond its names.
        m_Sizing = remote->createRequest(RAPI::ElementSpaceCallBackIds::Method::Info::onElementNames, nullptr, 0);
        ZERB::IPacketInserter& sizer = m_Sizing->getPacketInserter();
        writeHead(sizer, totalLength, 0);
        writeTail(sizer, RAPI::Status());
        m_Fixed = static_cast<int64_t>(sizer.getPacket()->finish());
        m_Sizer = &sizer;
        m_EmptyCost = static_cast<int64_t>(sizer.stringSequenceElemSize(std::string_view()));
        m_Budget = maxTransmitSize;
    }

    // The table number of the next entry.
    int next() const { return m_Next; }
    // Whether the block holds an entry.
    bool staged() const { return m_Next != m_Offset; }

    // Stages up to count empty entries, as many as the block holds; returns how many (0: it is full).
    int stageEmpty(int count)
    {
        const int64_t room = m_Budget - m_Fixed - m_Staged;
        int64_t fit = room > 0 ? room / m_EmptyCost : 0;
        if (fit == 0 && !staged())
            fit = 1;
        const int staged = static_cast<int>(std::min<int64_t>(count, fit));
        m_Staged += staged * m_EmptyCost;
        m_Next += staged;
        return staged;
    }

    // The text a label is read into: appended to, then ended with labelRead.
    std::string& readText() { return m_Labels; }
    // Whether the labels read and not staged take the transmit size's bytes or more: enough to fill
    // the block whatever they take encoded, so reading more would only hold memory a block ahead.
    bool readEnough() const { return m_Labels.size() - stagedEnd() >= m_ReadAhead; }
    // Ends the label read last: what readText gained since the one before.
    void labelRead() { m_Placed.emplace_back(0, m_Labels.size()); }

    // Stages the first label read and not staged as the next entry; false, staging nothing, when the
    // block is full. REQUIRES: such a label.
    bool stageRead()
    {
        std::pair<int, size_t>& placed = m_Placed[m_StagedLabels];
        const size_t from = stagedEnd();
        const std::string_view label(m_Labels.data() + from, placed.second - from);
        const int64_t cost = m_Sizer ? static_cast<int64_t>(m_Sizer->stringSequenceElemSize(label)) : 1;
        if (staged() && m_Fixed + m_Staged + cost > m_Budget)
            return false;
        placed.first = m_Next;
        ++m_StagedLabels;
        m_Staged += cost;
        ++m_Next;
        return true;
    }

    // Sends the staged entries and starts the next block after them, also when sending throws.
    // REQUIRES: an entry is staged.
    void send(const RAPI::Status& status)
    {
        try
        {
            if (m_Remote)
                sendRequest(status);
            else
                sendGathered(status);
        }
        catch (...)
        {
            restart();
            throw;
        }
        restart();
    }

private:
    void writeHead(ZERB::IPacketInserter& arguments, int offset, int length)
    {
        arguments.enterScope(RAPI::ElementSpaceCallBackIds::Method::onElementNames::InArg::Names);
        arguments.insertInt(0, m_RequestNr);
        arguments.insertInt(1, m_TotalLength);
        arguments.insertInt(2, offset);
        arguments.insertStringSequenceHeader(3, static_cast<unsigned long>(length));
    }

    static void writeTail(ZERB::IPacketInserter& arguments, const RAPI::Status& status)
    {
        arguments.insertRecord(4, status);
        arguments.leaveScope();
    }

    // Hands every staged entry, in table order, to add: the name's bytes where they are staged.
    template <class Add>
    void forEachEntry(Add add)
    {
        int number = m_Offset;
        size_t from = 0;
        for (size_t k = 0; k < m_StagedLabels; ++k)
        {
            const std::pair<int, size_t>& placed = m_Placed[k];
            for (; number < placed.first; ++number)
                add(std::string_view());
            add(std::string_view(m_Labels.data() + from, placed.second - from));
            from = placed.second;
            ++number;
        }
        for (; number < m_Next; ++number)
            add(std::string_view());
    }

    void sendRequest(const RAPI::Status& status)
    {
        const Common::SmartPtr<ZERB::IRemoteRequest> request(
            m_Remote->createRequest(RAPI::ElementSpaceCallBackIds::Method::Info::onElementNames, nullptr, 0));
        ZERB::IPacketInserter& arguments = request->getPacketInserter();
        writeHead(arguments, m_Offset, m_Next - m_Offset);
        forEachEntry([&arguments](std::string_view name) { arguments.insertStringSequenceElem(name); });
        writeTail(arguments, status);
        request->execute();
    }

    void sendGathered(const RAPI::Status& status)
    {
        // The strings of the last block are written over, so a name costs no allocation of its own
        // once the vector has held one as long.
        m_Names.resize(static_cast<size_t>(m_Next - m_Offset));
        size_t i = 0;
        forEachEntry([this, &i](std::string_view name) { m_Names[i++].assign(name); });
        m_CallBack.onElementNames(m_RequestNr, m_TotalLength, m_Offset, m_Names, status);
    }

    // Where the staged labels' bytes end in m_Labels (and the first label read and not staged begins).
    size_t stagedEnd() const { return m_StagedLabels == 0 ? 0 : m_Placed[m_StagedLabels - 1].second; }

    void restart()
    {
        m_Offset = m_Next;
        m_Staged = 0;
        if (m_StagedLabels == 0)
            return;
        const size_t sent = stagedEnd();
        m_Labels.erase(0, sent);
        m_Placed.erase(m_Placed.begin(), m_Placed.begin() + static_cast<std::ptrdiff_t>(m_StagedLabels));
        for (std::pair<int, size_t>& placed : m_Placed)
            placed.second -= sent;
        m_StagedLabels = 0;
    }

    RAPI::IElementSpaceCallBack& m_CallBack;
    ZERB::IRemoteObject* const m_Remote;
    const int m_RequestNr;
    const int m_TotalLength;
    const size_t m_ReadAhead; // see readEnough
    int m_Offset = 0;         // the block's first table number
    int m_Next = 0;           // the table number after the block's last staged entry
    // A block's size: its names' costs and m_Fixed stay within m_Budget. Across a connection bytes,
    // in process entries.
    int64_t m_Budget = 1;
    int64_t m_Fixed = 0;
    int64_t m_EmptyCost = 1;
    int64_t m_Staged = 0;
    // Across a connection: an unsent request of the callback's encoding whose inserter measures names.
    Common::SmartPtr<ZERB::IRemoteRequest> m_Sizing;
    ZERB::IPacketInserter* m_Sizer = nullptr;
    // The bytes of the labels read, the staged ones first; each label's table number (once staged)
    // and end in them; how many are staged.
    std::string m_Labels;
    std::vector<std::pair<int, size_t>> m_Placed;
    size_t m_StagedLabels = 0;
    // In process: the block's names.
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
    // totalLength. Only the elements cost engine calls; a stretch of numbers without any costs its
    // empty names and their packets, each of which waits for room on the connection, so a table far
    // larger than the set takes time at the pace the client reads, and never more than one block
    // of memory.
    const int totalLength = elements.back() + 1;
    // A table far larger than the set would otherwise go on being made, and each block's send
    // failing, for a client that has left, until its session closes.
    const ZERB::IRemoteInvocationContext* call = ZERB::IRemoteInvocationContext::current();
    const ZERB::IConnection* requester = call ? call->getConnection() : nullptr;
    const RAPI::ElementSpaceCallBackStub* stub = dynamic_cast<const RAPI::ElementSpaceCallBackStub*>(m_CallBack.get());
    ZERB::IRemoteObject* remote = stub ? stub->getRemoteObject() : nullptr;
    try
    {
        LabelBlocks blocks(*m_CallBack, remote, requestNr, totalLength, m_Session->getMaxTransmitSize());
        // Every block goes out with success: a failure ends the request with a reply of its own.
        RAPI::Status success;
        success.flags = 0;
        // Sends the staged block; false when the request is to end without a reply.
        const auto send = [&]() {
            if (requester && !requester->isOpen())
            {
                LOG4CXX_DEBUG(logger(), "the client of the labels of " << Common::Redaction::escapeForLog(m_Name)
                                                                       << " has gone; " << blocks.next() << " of "
                                                                       << totalLength << " staged");
                return false;
            }
            {
                // Where a closed session or element space ends the request, also in a stretch of
                // blocks without elements.
                Common::AutoLock engine(m_EngineLock.mutex());
                if (!usableEngine())
                    return false;
            }
            try
            {
                blocks.send(success);
            }
            catch (const ZERB::TimeOutException&)
            {
                // A one-way call never waits for an answer: a closed connection is not an error, and
                // the next block finds the client gone.
            }
            return true;
        };
        for (std::vector<int>::const_iterator element = elements.begin(); element != elements.end();)
        {
            const size_t held = static_cast<size_t>(std::min<std::ptrdiff_t>(elements.end() - element, kLabelsPerHold));
            size_t fetched = 0;
            if (!fetchLabels(element, held, blocks, fetched, status))
                return;
            for (size_t i = 0; i < fetched; ++i, ++element)
            {
                while (blocks.next() < *element)
                    if (blocks.stageEmpty(*element - blocks.next()) == 0 && !send())
                        return;
                if (!blocks.stageRead() && (!send() || !blocks.stageRead()))
                    return;
            }
            if (status.flags != 0)
            {
                // The entries before the failing one go out as a block of their own, then the failure.
                if (blocks.staged() && !send())
                    return;
                replyNoNames(requestNr, status);
                return;
            }
        }
        send();
    }
    catch (const ZERB::TimeOutException&)
    {
        // The connection closed before the first block's request could be made.
    }
}

bool ElementSpace::fetchLabels(std::vector<int>::const_iterator first, size_t count, LabelBlocks& blocks,
                               size_t& fetched, RAPI::Status& status)
{
    // The engine lock is given up between holds, so other requests of the session go on; it covers
    // the engine calls only, never the writing of a block.
    Common::AutoLock engine(m_EngineLock.mutex());
    q7ifc::IVelmo* velmo = usableEngine();
    if (!velmo)
        return false;
    for (fetched = 0; fetched < count && !blocks.readEnough(); ++fetched)
    {
        if (!fetchLabel(*velmo, first[static_cast<std::ptrdiff_t>(fetched)], blocks.readText(), status))
            break;
        blocks.labelRead();
    }
    return true;
}

bool ElementSpace::fetchLabel(q7ifc::IVelmo& velmo, int element, std::string& text, RAPI::Status& status)
{
    const size_t start = text.size();
    // The engine writes up to room bytes and a NUL, which after a label of room bytes is the
    // string's own terminator.
    size_t room = kFirstLabelLength;
    for (int read = 0; read < kLabelReads; ++read)
    {
        text.resize(start + room);
        const int bufferSize = static_cast<int>(room) + 1;
        q7ifc::StringRecord record{bufferSize, &text[start]};
        if (!velmo.SetElementToName(m_Handle, element, &record))
        {
            text.resize(start);
            int code = 0;
            std::string error(q7ifc::LastErrorBufferSize, '\0');
            velmo.APILastError(&code, &error[0]);
            if (code == 0 || code == kNoSuchElement)
                return true;
            error.resize(error.find('\0') == std::string::npos ? error.size() : error.find('\0'));
            setError(status, code, kClassName, m_Name.c_str(), error.c_str(), VelmoEngineError);
            return false;
        }
        if (record.Length <= bufferSize)
        {
            text.resize(start + static_cast<size_t>(std::max(record.Length - 1, 0)));
            return true;
        }
        room = static_cast<size_t>(record.Length - 1);
    }
    text.resize(start);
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
