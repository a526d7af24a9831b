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
    LOG4CXX_INFO(logger(), "from " << Common::Redaction::escapeForLog(net::maskUriSecrets(line.peer))
                                   << (line.namesResource
                                           ? " for '" + Common::Redaction::escapeClientUriForLog(line.resource) + "'"
                                           : std::string())
                                   << (line.notes.empty() ? std::string() : " (" + line.notes + ")") << ": "
                                   << line.outcome << delivery << " in "
                                   << (Common::Time::Now() - line.arrived).InMilliseconds() << " ms");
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
