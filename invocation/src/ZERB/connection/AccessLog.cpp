#include "ZERB/connection/AccessLog.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"
#include "net/Redaction.h"

namespace ZERB {

namespace {

// Named apart from the classes' loggers, so that an operator routes the access log on its own.
COMMON_DEFINE_LOGGER(logger, "ZERB.Access")

std::string quoted(const std::string& text)
{
    return "'" + Common::Redaction::escapeForLog(text) + "'";
}

void writeLine(const AccessLog::Line& line, const char* delivery)
{
    if (!logger()->isInfoEnabled())
        return;
    // One made text, not a stream of parts: a line for every connection.
    std::string text;
    text.reserve(line.peer.size() + line.resource.size() + line.notes.size() + line.outcome.size() + 64);
    text += "from ";
    text += Common::Redaction::escapeForLog(net::maskUriSecrets(line.peer));
    if (line.namesResource)
    {
        text += " for '";
        text += Common::Redaction::escapeClientUriForLog(line.resource);
        text += '\'';
    }
    if (!line.notes.empty())
    {
        text += " (";
        text += line.notes;
        text += ')';
    }
    text += ": ";
    text += line.outcome;
    text += delivery;
    text += " in ";
    text += std::to_string((Common::Time::Now() - line.arrived).InMilliseconds());
    text += " ms";
    Common::logText(logger(), log4cxx::Level::getInfo(), text, LOG4CXX_LOCATION);
}

} // namespace

void AccessLog::write(const Line& line)
{
    writeLine(line, "");
}

void AccessLog::writeUndelivered(const Line& line)
{
    writeLine(line, ", not delivered");
}

std::string AccessLog::answered(const ResourceResult& result)
{
    if (result.code == ResourceResult::Accepted)
        return "accepted " + quoted(result.text);
    if (result.code == ResourceResult::Redirect)
        return "redirected to " + quoted(net::maskUriSecrets(result.text));
    // As the answer's "code" reads.
    const int32_t code = result.userCode != 0 ? result.userCode : result.code;
    return "refused " + std::to_string(code) + " " + quoted(result.text);
}

} // namespace ZERB
