#include "zerbsvc/RejectAction.h"

#include "ZERB/IResolveResult.h"
#include "Json/Value.h"

#include "Common/Logging.h"

namespace zerbsvc {

COMMON_DEFINE_LOGGER(logger, "zerbsvc.RejectAction")

RejectAction::RejectAction(int code, const char* text) : m_code(code), m_text(text)
{
    LOG4CXX_TRACE(logger(), "ctor");
}

RejectAction::~RejectAction()
{
    LOG4CXX_TRACE(logger(), "dtor");
}

ActionType RejectAction::getType() const
{
    return ActionTypeReject;
}

void RejectAction::load(const Json::Value& options)
{
    const Json::Value& code = options["ErrorCode"];
    if (options.isMember("ErrorCode") && code.isIntegral())
        m_code = code.asInt();
    const Json::Value& text = options["ErrorDesc"];
    if (options.isMember("ErrorDesc") && text.isString())
        m_text = text.asString();
}

void RejectAction::execute(ZERB::ICore*, net::IChannel* channel, const std::vector<std::string>&,
                           ZERB::IResolveResult* result, IVariableMap*)
{
    LOG4CXX_TRACE(logger(), "execute[" << getTypeName(getType()) << "]");
    result->reject(channel, m_code, m_text.c_str());
}

} // namespace zerbsvc
