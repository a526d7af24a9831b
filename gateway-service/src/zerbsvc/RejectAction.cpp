/*
 * Refuses a request with a fixed code and text. The constructor's values are the defaults, load
 * may replace either from the rule's options, and both ways of deciding, at once or later, end in
 * the same reject call on the result.
 */
#include "zerbsvc/RejectAction.h"

#include "ZERB/IResolveResult.h"
#include "Json/Value.h"

#include "Common/Logging.h"

#include <stdexcept>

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
    // A code or text of another type would leave the default refusal in place of the author's;
    // null says nothing and keeps the default.
    if (options.isMember("ErrorCode") && !options["ErrorCode"].isNull())
    {
        const Json::Value& code = options["ErrorCode"];
        // Checked before the conversion because asInt takes other numbers too: 403.5 would quietly
        // become 403.
        if (!code.isIntegral())
            throw std::runtime_error("Field 'Action.Options.ErrorCode' should be an integer");
        m_code = code.asInt();
    }
    if (options.isMember("ErrorDesc") && !options["ErrorDesc"].isNull())
    {
        const Json::Value& text = options["ErrorDesc"];
        // The code is already replaced by now, so a text of the wrong type throws with the new
        // code in place.
        if (!text.isString())
            throw std::runtime_error("Field 'Action.Options.ErrorDesc' should be a string");
        m_text = text.asString();
    }
}

void RejectAction::execute(ZERB::ICore*, net::IChannel* channel, const std::vector<std::string>&,
                           ZERB::IResolveResult* result, IVariableMap*)
{
    LOG4CXX_TRACE(logger(), "execute[" << getTypeName(getType()) << "]");
    result->reject(channel, m_code, m_text.c_str());
}

ZERB::IResourceResolver::AtOnce RejectAction::executeAtOnce(ZERB::ICore* core, net::IChannel* channel,
                                                            const std::vector<std::string>& encodings,
                                                            ZERB::IResolveResult* result)
{
    // A null variable map will do, since execute reads no variables; the refusal is handed to
    // result before Decided is returned.
    execute(core, channel, encodings, result, nullptr);
    return ZERB::IResourceResolver::AtOnce::Decided;
}

} // namespace zerbsvc
