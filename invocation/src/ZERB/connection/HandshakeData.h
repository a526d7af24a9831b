// One item of a handshake thread's queue: a request, a provide, an accepted channel, an end, or a resolve task's
// decision on its way back.
#pragma once

#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/ResourceResult.h"
#include "ZERB/connection/AccessLog.h"
#include "ZERB/connection/IConnectionFactory.h"

#include <memory>
#include <string>
#include <vector>

namespace ZERB {

class PassiveConnectionHandshake;

// A value: whoever holds it holds its handshake. A request's access line is made here (accessLine, answerLine), and
// written by its handshake once its answer's fate is known, or here (logAccess) for an outcome without an answer.
struct HandshakeData
{
    enum Kind
    {
        Request = 0,
        Provide = 1,
        Accepted = 2,
        Ended = 3,
        Decided = 4,   // a resolve task's decision on a request
        InputEnded = 5 // the client has ended its sending
    };

    // Outcomes of a request's access line without an answer.
    static constexpr const char* kClientGone = "the client had gone";
    static constexpr const char* kClosedAtDeadline = "closed unanswered at its deadline";

    // The line of a request, with outcome; its deadline or its lost waiting place said behind it.
    AccessLog::Line accessLine(const std::string& outcome) const;
    // The line of the answer a request is given.
    std::unique_ptr<AccessLog::Line> answerLine(const ResourceResult& answer) const;
    // Writes the line of a request that ends without an answer, with outcome, now. Catches at its border.
    void logAccess(const std::string& outcome) const;

    int kind = Request;
    Common::SmartPtr<PassiveConnectionHandshake> handshake;
    std::string name; // the resource of a request, the cookie of a provide
    std::vector<std::string> encodings;
    std::vector<std::string> redirects;
    Common::Time deadline; // of an accepted channel
    ResourceResult result; // of a decided request
    Common::SmartPtr<IConnectionFactory> factory;
    // Of a request, for its access line: the client's URI, when it was queued, what the resolver said decided it, and
    // whether its deadline passed before its decision.
    std::string peer;
    Common::Time arrived;
    std::string notes;
    // What the resolver found of the request on the thread that read it, for it to go on from.
    Common::SmartPtr<Common::IRefCnt> progress;
    bool overdue = false;
    bool displaced = false; // its waiting place went to a request of another address
    // Of a decided request: its task had reached a start (IResolveTask::startsSomething), so a client that has ended
    // its sending is refused rather than given the decision.
    bool startsSomething = false;
};

} // namespace ZERB
