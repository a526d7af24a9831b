// The record on which a resolver writes its decision on one request.
#pragma once

#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/IResolveResult.h"
#include "ZERB/ResourceResult.h"
#include "ZERB/connection/HandOffGiveUp.h"
#include "ZERB/connection/IConnectionFactory.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ZERB {

class ConnectionStore;
class ProxyConnectionFactory;

// Made by the connection store for one resolver call and read back after it: the last of the
// five operations decides. A resolver that records nothing makes getResult answer error -1
// "resolver made no decision", so that the client is never told it was accepted without a
// connection being made for it. Confined to the thread that resolves (the handshake thread), or
// to the step of a task that runs (the steps of one task run one after another, on whichever
// resolve-task thread is free); no lock.
//
// The result of a resolution (Role::Resolution) records {Deferred} on decideLater and keeps the
// task for the store to hand on. The result of a task (Role::Task), the same for all its steps,
// runs a task handed to its decideLater at once, on the step's thread, as a result that decides on
// its thread does; clientHasGone and deadlineHasPassed ask the functions the store was given. Both
// keep the notes of describe for the request's access line.
class ResolveResultImpl final : public IResolveResult
{
public:
    enum class Role
    {
        Resolution, // onResolve's, on the handshake thread
        Task        // a resolve task's, for its steps
    };

    // REQUIRES: store not null; it is held for the object's life. clientHasGone and
    // deadlineHasPassed may be empty: the client is then taken to be there, in time.
    ResolveResultImpl(ConnectionStore* store, Role role, std::function<bool()> clientHasGone = nullptr,
                      std::function<bool()> deadlineHasPassed = nullptr);
    ~ResolveResultImpl() override;

    void accept(net::IChannel* channel, const std::vector<std::string>& encodings) override;
    void acceptSpawned(net::IChannel* channel, const std::vector<std::string>& encodings,
                       ISpawnedProcess* process) override;
    void acceptRedirect(net::IChannel* channel, const std::vector<std::string>& encodings, const char* uri,
                        const char* channelOptions) override;
    // The relay of the acceptRedirect that stands ends started should it never reach the client.
    void endWithUndeliveredSession(ISessionStart* started) override;
    void reject(net::IChannel* channel, const int& code, const char* text) override;
    void rejectRedirect(net::IChannel* channel, const char* uri) override;
    // Records the reject, and that it was for lack of time (refusedLate): the owner of a task that
    // waited for its turn answers with the reason it waited.
    void rejectLate(net::IChannel* channel, const int& code, const char* text) override;
    void decideLater(IResolveTask* task) override;
    bool isAccepted() const override;
    bool hasAnyEncoding(const std::vector<std::string>& encodings) const override;
    bool clientHasGone() const override;
    bool deadlineHasPassed() const override;
    int64_t millisecondsToDeadline() const override;
    void describe(const char* note) override;
    void keepProgress(Common::IRefCnt* progress) override { m_progress = progress; }
    Common::SmartPtr<Common::IRefCnt> progress() const override { return m_progress; }
    // The request's deadline, for millisecondsToDeadline; none (the null time) until set.
    void setDeadline(const Common::Time& deadline) { m_deadline = deadline; }
    // What gives up the connection of an acceptRedirect once the client can no longer use it; none
    // until set.
    void setHandOff(const Common::SmartPtr<HandOffGiveUp>& handOff) { m_handOff = handOff; }

    // {code, text, user code} of the decision.
    ResourceResult getResult() const;
    // The factory of an accept, null otherwise.
    Common::SmartPtr<IConnectionFactory> getFactory() const { return m_factory; }
    // The task of a decideLater, null otherwise.
    Common::SmartPtr<IResolveTask> getTask() const { return m_task; }
    // Whether the decision is a rejectLate's.
    bool refusedLate() const { return m_late; }
    // The notes of describe, in order, separated by ", "; raw (not escaped).
    const std::string& getNotes() const { return m_notes; }

private:
    void record(int32_t code, std::string text);

    int32_t m_resultCode;
    std::string m_text;
    int32_t m_userCode;
    Common::SmartPtr<IConnectionFactory> m_factory;
    // The factory of an acceptRedirect that stands (the last decision recorded), else null.
    Common::SmartPtr<ProxyConnectionFactory> m_relay;
    Common::SmartPtr<IResolveTask> m_task;
    const Common::SmartPtr<ConnectionStore> m_store;
    const Role m_role;
    const std::function<bool()> m_clientHasGone;
    const std::function<bool()> m_deadlineHasPassed;
    Common::Time m_deadline;
    Common::SmartPtr<HandOffGiveUp> m_handOff;
    std::string m_notes;
    Common::SmartPtr<Common::IRefCnt> m_progress;
    bool m_decided;
    bool m_late;
};

} // namespace ZERB
