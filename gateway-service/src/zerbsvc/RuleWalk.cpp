#include "zerbsvc/RuleWalk.h"

#include "zerbsvc/ResolveFailure.h"

#include "ZERB/IResolveResult.h"

#include "net/IChannel.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"

#include <limits>
#include <utility>

namespace zerbsvc {

namespace {

COMMON_DEFINE_LOGGER(logger, "zerbsvc.ResourceResolver")

const char* const kResolveFailure = "internal error while resolving resource";

// The task's result as the matching rule's action sees it: everything goes to the task's result,
// but a task the action leaves its decision to is kept, to go on as the walk's next steps (the
// task's result would run it at once, holding its thread through every wait).
class HandOffResult final : public ZERB::IResolveResult
{
public:
    explicit HandOffResult(ZERB::IResolveResult* result) : m_result(result) {}

    void accept(net::IChannel* channel, const std::vector<std::string>& encodings) override
    {
        m_result->accept(channel, encodings);
    }
    void acceptSpawned(net::IChannel* channel, const std::vector<std::string>& encodings,
                       ZERB::ISpawnedProcess* process) override
    {
        m_result->acceptSpawned(channel, encodings, process);
    }
    void acceptRedirect(net::IChannel* channel, const std::vector<std::string>& encodings, const char* uri,
                        const char* channelOptions) override
    {
        m_result->acceptRedirect(channel, encodings, uri, channelOptions);
    }
    void endWithUndeliveredSession(ZERB::ISessionStart* started) override
    {
        m_result->endWithUndeliveredSession(started);
    }
    void reject(net::IChannel* channel, const int& code, const char* text) override
    {
        m_result->reject(channel, code, text);
    }
    void rejectRedirect(net::IChannel* channel, const char* uri) override { m_result->rejectRedirect(channel, uri); }
    void rejectLate(net::IChannel* channel, const int& code, const char* text) override
    {
        m_result->rejectLate(channel, code, text);
    }
    void decideLater(ZERB::IResolveTask* task) override { m_task = task; }
    bool pause(int milliseconds) override { return m_result->pause(milliseconds); }
    bool hasAnyEncoding(const std::vector<std::string>& encodings) const override
    {
        return m_result->hasAnyEncoding(encodings);
    }
    bool clientHasGone() const override { return m_result->clientHasGone(); }
    bool deadlineHasPassed() const override { return m_result->deadlineHasPassed(); }
    int64_t millisecondsToDeadline() const override { return m_result->millisecondsToDeadline(); }
    void describe(const char* note) override { m_result->describe(note); }
    bool isAccepted() const override { return m_result->isAccepted(); }

    // The task the action left its decision to; null when it decided.
    Common::SmartPtr<ZERB::IResolveTask> task() const { return m_task; }

private:
    ZERB::IResolveResult* const m_result;
    Common::SmartPtr<ZERB::IResolveTask> m_task;
};

// Its steps and abandon run one at a time (the resolve task's contract): no lock.
class WalkTask final : public ZERB::IResolveTask
{
public:
    WalkTask(RuleWalk* walk, ZERB::ICore* core, net::IChannel* channel, const std::vector<std::string>& encodings)
        : m_walk(walk), m_core(core), m_channel(channel), m_encodings(encodings)
    {
    }

    int run(ZERB::IResolveResult* result) override
    {
        if (m_then)
            return m_then->run(result);
        try
        {
            if (m_walk->walk(std::numeric_limits<std::size_t>::max()) == RuleWalk::Step::NoneMatched)
            {
                m_walk->answerNoneMatched(m_channel.get(), result);
                return -1;
            }
        }
        catch (...)
        {
            m_walk->answerFailedMatch(m_channel.get(), result);
            return -1;
        }
        const Common::SmartPtr<HandOffResult> handOff(new HandOffResult(result));
        m_walk->matchedRule()->decide(m_core, m_channel.get(), m_walk->captures(), m_encodings, handOff.get());
        m_then = handOff->task();
        return m_then ? m_then->run(result) : -1;
    }

    // The walk itself starts nothing: only the matching rule's own task may.
    bool startsSomething() const override { return m_then && m_then->startsSomething(); }

    void abandon(ZERB::IResolveResult* result) override
    {
        if (m_then)
            m_then->abandon(result);
        else
            result->rejectLate(m_channel.get(), 400, kResolveFailure);
    }

private:
    const Common::SmartPtr<RuleWalk> m_walk;
    ZERB::ICore* const m_core;
    const Common::SmartPtr<net::IChannel> m_channel;
    const std::vector<std::string> m_encodings;
    Common::SmartPtr<ZERB::IResolveTask> m_then; // the matching rule's own task, once it left one
};

} // namespace

RuleWalk::RuleWalk(std::shared_ptr<const Rules> rules, const char* resource)
    : m_rules(std::move(rules)), m_resource(resource ? resource : "")
{
}

RuleWalk::Step RuleWalk::walk(std::size_t limit, std::size_t boundedUpTo)
{
    for (std::size_t looked = 0; m_next < m_rules->size(); ++looked)
    {
        if (looked == limit)
            return Step::Stopped;
        const Rule* const rule = (*m_rules)[m_next].get();
        if (!rule->mayMatch(m_resource.c_str()))
        {
            ++m_next;
            continue;
        }
        if (boundedUpTo != kAnyCost && (!rule->bounded() || m_resource.size() > boundedUpTo))
            return Step::Stopped;
        m_looking = m_next++;
        m_captures = rule->match(m_resource.c_str());
        if (m_captures)
            return Step::Matched;
        m_looking = kNone;
    }
    return Step::NoneMatched;
}

void RuleWalk::answerNoneMatched(net::IChannel* channel, ZERB::IResolveResult* result) const
{
    LOG4CXX_DEBUG(logger(), "no match found for '" << Common::Redaction::escapeClientUriForLog(m_resource) << "'");
    result->reject(channel, 404, "resource not found");
}

void RuleWalk::answerFailedMatch(net::IChannel* channel, ZERB::IResolveResult* result) const noexcept
{
    // A match that throws leaves its rule as the one looked at last: the line names it.
    const std::string name = matchedRule() ? matchedRule()->getName() : "";
    answerResolveFailure(logger(), "match", &name, channel, result);
}

Common::SmartPtr<ZERB::IResolveTask> RuleWalk::rest(ZERB::ICore* core, net::IChannel* channel,
                                                    const std::vector<std::string>& encodings)
{
    return new WalkTask(this, core, channel, encodings);
}

} // namespace zerbsvc
