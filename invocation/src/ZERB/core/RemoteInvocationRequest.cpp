/*
 * Carries a two-way call from its packet to its reported outcome. The arguments go in through
 * getPacketInserter; execute then moves the packet to the connection and blocks in the completion
 * handler. The emptied packet pointer doubles as the mark of an executed request, and both methods
 * test it before anything else.
 */
#include "ZERB/core/RemoteInvocationRequest.h"

#include "Common/Time.h"
#include "ZERB/InvalidUseException.h"
#include "ZERB/connection/Connection.h"
#include "ZERB/core/PacketFactory.h"
#include "ZERB/core/RemoteInvocationCompletionHandler.h"
#include "net/IChannel.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace ZERB {

RemoteInvocationRequest::RemoteInvocationRequest(PacketPtr packet, ICompletionHandler* handler, Connection* connection,
                                                 int timeoutMs, RemoteInvocationCompletionHandler* completion,
                                                 PacketFactory* factory, CompletionHandlerId_t id)
    : m_packet(std::move(packet)),
      m_handler(handler),
      m_connection(connection),
      m_timeoutMs(timeoutMs),
      m_completion(completion),
      m_factory(factory),
      m_id(id)
{
    // A packet that does not implement ICallerBytesBorrower leaves the loan null, hence the null
    // tests wherever the loan ends.
    if (auto* borrower = dynamic_cast<ICallerBytesBorrower*>(m_packet.get()))
        m_loan = borrower->lendCallerBytes();
}

RemoteInvocationRequest::~RemoteInvocationRequest()
{
    // An unsent packet goes first, so that nothing of it is copied.
    m_packet.reset();
    // Needed for a request that is dropped before execute, whose loan nothing else has ended.
    if (m_loan)
        m_loan->end();
}

IPacketInserter& RemoteInvocationRequest::getPacketInserter()
{
    if (!m_packet)
        throw InvalidUseException("IRemoteRequest::getPacketInserter: the request has been executed", true);
    return m_packet->getPacketInserter();
}

void RemoteInvocationRequest::execute()
{
    if (!m_packet)
        throw InvalidUseException("IRemoteRequest::execute: the request has been executed", true);
    // However the wait ends, the caller's vectors are its own again when execute returns.
    struct EndLoan
    {
        ICallerBytesLoan* loan;
        ~EndLoan()
        {
            // Runs also when enqueue or the handler throws, which a plain call at the end of
            // execute would miss.
            if (loan)
                loan->end();
        }
    } endLoan{m_loan.get()};
    // The wait for room on the connection comes out of the call's time-out.
    const Common::Time start = Common::Time::Now();
    m_connection->enqueue(std::move(m_packet), m_timeoutMs);
    const int64_t waited = (Common::Time::Now() - start).InMilliseconds();
    // With a time-out of 5000 ms and 1200 ms spent in enqueue, 3800 ms remain for the answer;
    // after 5100 ms the difference is -100 and the wait gets 0.
    m_completion->executeCompletion(*m_handler, static_cast<int>(std::max<int64_t>(0, m_timeoutMs - waited)),
                                    m_factory.get(), m_id, m_connection->channel().get());
}

} // namespace ZERB
