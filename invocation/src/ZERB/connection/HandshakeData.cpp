/*
 * Composes a request's access line from the item's own fields; accessLine does so both for
 * answerLine, which returns the line unwritten, and for logAccess, which writes it.
 */
#include "ZERB/connection/HandshakeData.h"

#include "Common/Logging.h"

namespace ZERB {

namespace {

// The lines of a request are the handshake thread's: it decides the request.
COMMON_DEFINE_LOGGER(logger, "ZERB.Core.ConnectionHandshakeThread")

} // namespace

AccessLog::Line HandshakeData::accessLine(const std::string& outcome) const
{
    AccessLog::Line line;
    line.peer = peer;
    line.resource = name;
    line.notes = notes;
    line.arrived = arrived;
    // One suffix at most, the deadline first: a displaced request whose client left reads "the
    // client had gone after another address took its waiting place".
    line.outcome = overdue     ? outcome + " after its deadline"
                   : displaced ? outcome + " after another address took its waiting place"
                               : outcome;
    return line;
}

std::unique_ptr<AccessLog::Line> HandshakeData::answerLine(const ResourceResult& answer) const
{
    return std::make_unique<AccessLog::Line>(accessLine(AccessLog::answered(answer)));
}

void HandshakeData::logAccess(const std::string& outcome) const
{
    try
    {
        AccessLog::write(accessLine(outcome));
    }
    catch (...)
    {
        Common::logCaughtException(logger(), "writing an access line");
    }
}

} // namespace ZERB
