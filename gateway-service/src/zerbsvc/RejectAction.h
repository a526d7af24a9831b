// The action of a "Reject" rule: a fixed code and text for every request it matches.
#pragma once

#include "zerbsvc/IAction.h"

#include <string>

namespace zerbsvc {

class RejectAction : public virtual IAction
{
public:
    RejectAction(int code, const char* text);
    ~RejectAction() override;

    ActionType getType() const override;
    // An integral "ErrorCode" (a boolean counts) replaces the code, a string "ErrorDesc" the text.
    // Null keeps the default; either of another type throws std::runtime_error "Field
    // 'Action.Options.ErrorCode' should be an integer" or "Field 'Action.Options.ErrorDesc' should
    // be a string"; an integral code beyond int throws the JSON library's range error.
    void load(const Json::Value& options) override;
    // The text goes out as written in the rule file: nothing is substituted into it.
    void execute(ZERB::ICore* core, net::IChannel* channel, const std::vector<std::string>& encodings,
                 ZERB::IResolveResult* result, IVariableMap* variables) override;
    // The same refusal: Decided.
    ZERB::IResourceResolver::AtOnce executeAtOnce(ZERB::ICore* core, net::IChannel* channel,
                                                  const std::vector<std::string>& encodings,
                                                  ZERB::IResolveResult* result) override;

private:
    int m_code;
    std::string m_text;
};

} // namespace zerbsvc
