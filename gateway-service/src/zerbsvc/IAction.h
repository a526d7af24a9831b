// What a rule does with a request its expression matched.
#pragma once

#include "ZERB/IResourceResolver.h"

#include "Common/IRefCnt.h"

#include <string>
#include <vector>

namespace Json {
class Value;
}
namespace net {
class IChannel;
}
namespace ZERB {
class ICore;
class IResolveResult;
} // namespace ZERB

namespace zerbsvc {

class IVariableMap;

enum ActionType
{
    ActionTypeReject = 0,
    ActionTypeCreateProcess = 1,
    // A kind no rule file can name, for test actions.
    ActionTypeMock = 2
};

// Created by the rule loader with count 0 and owned by its rule. Read-only once loaded, so execute
// may run for several requests at once.
class IAction : public virtual Common::IRefCnt
{
public:
    ~IAction() override {}
    virtual ActionType getType() const = 0;
    // Reads the rule's "Options"; throws std::runtime_error with a text when one has the wrong form.
    virtual void load(const Json::Value& options) = 0;
    // Answers the request through result, exactly once. core and channel are opaque handles passed
    // on; variables are this match's. Every problem of the request is answered, never thrown.
    virtual void execute(ZERB::ICore* core, net::IChannel* channel, const std::vector<std::string>& encodings,
                         ZERB::IResolveResult* result, IVariableMap* variables) = 0;
    // What execute would do, done at once when that needs no variables and no wait (a refusal):
    // Decided, answered through result as execute would; WouldDefer, nothing recorded, when execute
    // would leave its decision to a task; NotAtOnce, nothing recorded, otherwise. On a thread that
    // reads requests, beside execute. This default: NotAtOnce.
    virtual ZERB::IResourceResolver::AtOnce executeAtOnce(ZERB::ICore* core, net::IChannel* channel,
                                                          const std::vector<std::string>& encodings,
                                                          ZERB::IResolveResult* result);

    // "Reject", "CreateProcess", "<Mock>", or "<error>" for any other value.
    static const char* getTypeName(ActionType type);
};

} // namespace zerbsvc
