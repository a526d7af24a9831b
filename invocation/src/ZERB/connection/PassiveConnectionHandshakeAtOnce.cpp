// The road of a request decided on the reactor thread that read it: the rest of the handshake's
// roads are in PassiveConnectionHandshake.cpp.
#include "ZERB/connection/PassiveConnectionHandshake.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "ZERB/connection/ConnectionHandshakeThread.h"
#include "ZERB/connection/IConnectionFactoryResolver.h"

#include <utility>

namespace ZERB {

COMMON_DEFINE_LOGGER(atOnceLogger, "ZERB.Core.PassiveConnectionHandshake")

PassiveConnectionHandshake::AtOnceDecision
PassiveConnectionHandshake::decideAtOnce(const std::string& resource, const std::vector<std::string>& encodings)
{
    AtOnceDecision decision;
    decision.arrived = Common::Time::Now();
    try
    {
        if (channel())
            decision.done = m_thread->resolver().resolveAtOnce(channel(), resource.c_str(), encodings, decision.answer,
                                                               decision.notes, decision.progress);
    }
    catch (...)
    {
        // The handshake thread decides it, from the start, and answers what fails there.
        Common::logCaughtException(atOnceLogger(), "deciding a request at once");
        decision = AtOnceDecision();
        decision.arrived = Common::Time::Now();
    }
    return decision;
}

void PassiveConnectionHandshake::answerAtOnce(const std::string& resource, AtOnceDecision& decision, bool ended)
{
    LOG4CXX_DEBUG(atOnceLogger(),
                  "the request for '" << Common::Redaction::escapeClientUriForLog(resource) << "' is decided at once");
    m_decisionAwaited = false;
    m_decidedAtOnce = true;
    std::unique_ptr<AccessLog::Line> line = lineOfObject(AccessLog::answered(decision.answer));
    line->namesResource = true;
    line->resource = resource;
    line->notes = std::move(decision.notes);
    line->arrived = decision.arrived;
    awaitAnswerWritten(std::move(line));
    m_factory = nullptr;
    sendResult(decision.answer);
    // The socket takes a short answer at once: no write event, no change of what the reactor
    // watches. A client that has ended its sending, when that end ends what it reads too (a
    // WebSocket close frame), or whose start is refused for it, is answered at the write event,
    // once the channel has read that end: an answer that reaches it no more is recorded so.
    if (!ended)
        writeNow();
}

} // namespace ZERB
