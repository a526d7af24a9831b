// Test doubles of the resolver's surroundings: a result that records every answer, and an action
// of the test kind that records the variables it was given.
#pragma once

#include "zerbsvc/IAction.h"
#include "zerbsvc/ICaptureFreeTexts.h"

#include "ZERB/IResolveResult.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zerbsvc {

// Safe to answer from several threads at once (each test request has its own object anyway).
// An acceptRedirect reaches its target unless the result is made with redirectsReach false.
class RecordingResolveResult : public ZERB::IResolveResult
{
public:
    explicit RecordingResolveResult(bool redirectsReach = true) : m_redirectsReach(redirectsReach) {}

    struct Answer
    {
        std::string operation; // "accept", "acceptSpawned", "acceptRedirect", "reject", "rejectLate", ...
        int code;
        std::string text; // reject's text, or the URI of a redirect
        net::IChannel* channel;
    };

    void accept(net::IChannel* channel, const std::vector<std::string>& encodings) override;
    void acceptSpawned(net::IChannel* channel, const std::vector<std::string>& encodings,
                       ZERB::ISpawnedProcess* process) override;
    void acceptRedirect(net::IChannel* channel, const std::vector<std::string>& encodings, const char* uri,
                        const char* channelOptions) override;
    void reject(net::IChannel* channel, const int& code, const char* text) override;
    void rejectLate(net::IChannel* channel, const int& code, const char* text) override;
    void rejectRedirect(net::IChannel* channel, const char* uri) override;
    // After the last answer: an accept, or an acceptRedirect that reached its target.
    bool isAccepted() const override;
    // Waits, and records how long it was asked to.
    bool pause(int milliseconds) override;
    void keepProgress(Common::IRefCnt* progress) override { m_progress = progress; }
    Common::SmartPtr<Common::IRefCnt> progress() const override { return m_progress; }

    std::vector<Answer> answers() const;
    // REQUIRES: exactly one answer was recorded (else the test fails).
    Answer only() const;
    std::vector<int> pauses() const;

private:
    void record(const Answer& answer);

    const bool m_redirectsReach;
    mutable std::mutex m_lock;
    std::vector<Answer> m_answers;
    std::vector<int> m_pauses;
    Common::SmartPtr<Common::IRefCnt> m_progress;
};

// Kind "<Mock>". Looks up the names it was made with in the variables of each request (so it
// keeps no reference to them) and answers reject(code, "mock").
class MockAction : public virtual IAction
{
public:
    MockAction(int code, std::vector<std::string> names);

    ActionType getType() const override { return ActionTypeMock; }
    void load(const Json::Value&) override {}
    void execute(ZERB::ICore* core, net::IChannel* channel, const std::vector<std::string>& encodings,
                 ZERB::IResolveResult* result, IVariableMap* variables) override;

    int executions() const { return m_executions; }
    // The value each name had at the last execution; absent when no map knew it.
    std::map<std::string, std::string> lastVariables() const;

private:
    const int m_code;
    const std::vector<std::string> m_names;
    std::atomic<int> m_executions{0};
    mutable std::mutex m_lock;
    std::map<std::string, std::string> m_lastVariables;
};

// A mock action with texts that no request may fill.
class GuardedMockAction : public MockAction, public ICaptureFreeTexts
{
public:
    explicit GuardedMockAction(std::vector<std::pair<std::string, std::string>> texts)
        : MockAction(299, {}), m_texts(std::move(texts))
    {
    }

    std::vector<std::pair<std::string, std::string>> getCaptureFreeTexts() const override { return m_texts; }

private:
    const std::vector<std::pair<std::string, std::string>> m_texts;
};

} // namespace zerbsvc
