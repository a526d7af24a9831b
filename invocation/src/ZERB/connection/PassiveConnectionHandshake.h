// The accepting end of the connection handshake.
#pragma once

#include "Common/SmartPtr.h"
#include "Common/Time.h"
#include "ZERB/IResourceResolver.h"
#include "ZERB/ResourceResult.h"
#include "ZERB/connection/AccessLog.h"
#include "ZERB/connection/ConnectionHandshakeBase.h"
#include "ZERB/connection/IConnectionFactory.h"
#include "net/IClientPlace.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace ZERB {

class ConnectionHandshakeThread;

// Made by a listen service for each accepted channel and installed as its
// handler. A "request" that the resolver decides at once (a refusal or a
// redirect, IResourceResolver::resolveAtOnce), and one that would start a
// program for a client that has ended its sending (refused as the handshake
// thread refuses it), is answered on the reactor thread that read it, with no
// other thread woken (decideAtOnce, answerAtOnce). Any other valid "request",
// with what the resolver found of it at once, or "provide" is queued to the
// handshake thread (ConnectionHandshakeThread), which answers through
// completeUseConnection or completeDisconnect; one that comes once that thread
// has begun to stop is answered "the gateway is stopping" here, as the stop
// answers those the thread held. Once a
// "result" has been written, the recorded factory makes the connection and it
// replaces the handshake as the channel's handler; when no connection can be
// made then, the channel is closed (the peer would otherwise believe itself
// connected). A factory let go of without its connection made (the channel
// ended or failed first, or the handshake was closed or given up) ends what it
// had made for the peer (ProxyConnectionFactory).
//
// An object it cannot take (not JSON, another version, a malformed message, a
// request holding a NUL character: HandshakeMessage) is answered with its
// "error" and the channel is closed once that is written: the peer will send
// nothing valid after it.
// What else the peer sends as its one object (an answer verb) is only logged.
// Every outcome the handshake does not act on is logged at WARN ("not handling
// result: ..."), except the channel's end (DEBUG: the access line records it).
//
// Each object it reads ends in one access line (AccessLog): a request's is
// handed over with its answer by the handshake thread, a broken object's or an
// answer verb's is made here; it is written once the answer has been written
// ("result", "redirect", "error"), or, with ", not delivered", when the writing
// failed or the channel ended or was closed first. An object answered with
// nothing (an answer verb) has its line at once. A peer that sent bytes but no
// whole object has one line when its channel ends, is closed at its deadline or
// by the stop ("no whole request: ... after <n> bytes"), also when its bytes went
// no further than the channel's own opening (a TLS handshake, a WebSocket upgrade:
// net::IChannel::opening), or, when its channel refused its message as too large
// (net::IChannel::refusedOversizedMessage), the line of an object past its bound;
// a peer that sent nothing has none. The line names the peer as the channel named
// it at the accept. The access line is a connection's one INFO line: the
// handshake's other lines are DEBUG.
//
// A peer that ends its sending once its object is whole (a half-close, as
// `printf ... | socat` does) has not gone: its request is decided and answered
// as usual, after "redirect" or "error" the channel is closed gracefully, and
// after "result" the connection takes the half-closed channel over
// (IChannelHandler::onInputEnded). It can send no call, though: the handshake
// thread is told (queueInputEnded), and a program's start for it is not begun,
// or is ended, and refused (ConnectionHandshakeThread). Before its object is
// whole, or once its "redirect" or "error" is written, its end is the end of the
// channel. A channel that ends once its peer has ended its sending (a WebSocket
// close frame ends both directions) while the request is being decided is held,
// ended, until the decision comes: the client is refused as one that ended its
// sending, and its answer, which can reach it no more, is recorded as not
// delivered. Once its object is whole the peer is acknowledged at once
// (net::IChannel::acknowledgeReceived), so that an end it sends right behind it
// comes before its start rather than some 40 ms later.
//
// The handshake holds its channel until it ends: the channel closes, the
// connection takes it over, it is closed after an answer to a broken object,
// or the handshake thread closes it (closeOverdue) because it did not become a
// working connection in time, which covers a peer that stays after "redirect"
// or "error", or once the answer to its request is written when that request
// was still being decided then (closeWhenAnswered). When it ends, the handshake
// thread is told (queueEnded).
//
// Threads: the hooks on the reactor thread; completeUseConnection,
// completeDisconnect, completeDisconnectAndClose (also on the thread's stopping owner's), getChannel,
// closeWhenAnswered, closeOverdue and abandon on the handshake thread (abandon also on its stopping owner's, getChannel
// also on a resolve task's, to learn whether the client is still there). Lock order: the handshake lock, then the
// handshake thread's lock or the connection store's lock.
class PassiveConnectionHandshake final : public ConnectionHandshakeBase
{
public:
    // REQUIRES: channel and thread not null.
    PassiveConnectionHandshake(net::IChannel* channel, ConnectionHandshakeThread* thread);
    ~PassiveConnectionHandshake() override;

    // Answers "result" with encoding; once it is written, factory makes the
    // connection (name: the resource, or a provider's cookie). line (may be null):
    // the request's access line, written as the class says.
    void completeUseConnection(IConnectionFactory* factory, const char* encoding, const char* name,
                               std::unique_ptr<AccessLog::Line> line = nullptr);
    // Answers "redirect" (code 1) or "error" (every other code); line as above.
    void completeDisconnect(const ResourceResult& result, std::unique_ptr<AccessLog::Line> line = nullptr);
    // As completeDisconnect, and the channel is closed once the answer is written, without waiting
    // for the peer (its handshake thread is stopping); the handshake ends then.
    void completeDisconnectAndClose(const ResourceResult& result, std::unique_ptr<AccessLog::Line> line);
    // The channel, referenced for the caller; null once the handshake has ended.
    Common::SmartPtr<net::IChannel> getChannel() const;
    // The channel did not become a working connection within milliseconds of
    // its accept while its request is still being decided: a DEBUG line names
    // the peer, and the channel is closed once the answer to come ("redirect" or
    // "error") is written, without waiting for the peer; a "result" still makes
    // the connection.
    void closeWhenAnswered(int milliseconds);
    // At the deadline: true when the answer to its request was given before it and is not written
    // yet (its reactor is behind), which then goes on as after closeWhenAnswered, a "result" none of
    // which has gone out replaced by refusal (its factory let go); false otherwise (the channel is
    // then closed as overdue), also once the deadline was told (closeWhenAnswered).
    bool closeOnceWritten(int milliseconds, const ResourceResult& refusal);
    // The channel did not become a working connection within milliseconds of
    // its accept (or, after closeWhenAnswered, its answer was not written in
    // time): unless the handshake has ended, the channel is closed (a DEBUG line
    // names the peer) and a peer that sent bytes but no whole object has its
    // access line. Holding no lock that a reactor callback takes.
    void closeOverdue(int milliseconds);
    // Keeps the place the channel holds among the connections not handed a session yet
    // (net::IChannel::clientPlace), if it holds one, until the handshake ends: while the peer's
    // object is not whole, and once its "redirect" or "error" is written, another client's newcomer
    // may take it, and the channel is then closed in order (endForAnother); while its request is
    // decided and answered the place stays taken, as the request's own places bound what it holds.
    // Reactor thread, once the channel holds the handshake.
    void keepPlace();
    // Gives the handshake up unanswered (its handshake thread stops): the channel
    // is closed in order (closeGracefully), unless an answer after which it closes is
    // being written (it closes once that is written, at the latest as its reactor
    // stops). Holding no lock that a reactor callback takes.
    void abandon();

    // net::IChannelHandler: keeps the channel half-closed while the peer's whole object waits for
    // its answer or the answer is being written, and tells the handshake thread (queueInputEnded).
    bool onInputEnded() override;
    // Whether the peer has ended its sending once its object was whole (it can send no call, and
    // may have gone: TCP shows a half-close and a close alike): the reactor has read its end, or
    // its transport shows that end, not read yet (net::IChannel::peerEndedSending), as it does for
    // a client that closes right after asking. Any thread; takes the handshake lock.
    bool inputEnded() const;

    // The handshake thread's watch of the deadline, which the item of queueAccepted begins. watchBegins: true when it
    // begins (handshake thread), false when the handshake has ended first, so that it needs none. endsWatch: the
    // handshake ends; true when the thread watches it (or has begun to: it must hear of the end), false when its watch
    // never begins, so that a short connection costs the thread nothing more. Any thread, each once.
    bool watchBegins();
    bool endsWatch();
    // When its channel was accepted (net::IClientPlace::acceptedAt; its construction for a channel
    // that holds no place): its deadline counts from here. Any thread.
    const Common::Time& accepted() const { return m_accepted; }

private:
    void onHandleResult(const ResourceResult& result) override REQUIRES(m_lock);
    void onHandleRequest(const char* resource, const std::vector<std::string>& encodings) override REQUIRES(m_lock);
    void onHandleProvide(const char* cookie, const std::vector<std::string>& encodings,
                         const std::vector<std::string>& redirects) override REQUIRES(m_lock);
    void onSendResultComplete() override REQUIRES(m_lock);

    // The handshake has let go of its channel for good (ended, closed at its deadline or given up):
    // an object read now, while its closer is about to close the channel, is dropped.
    bool endedAlready() const REQUIRES(m_lock);
    // The peer's object is whole and goes to the handshake thread for its decision.
    void awaitDecision() REQUIRES(m_lock);
    // The at-once road (PassiveConnectionHandshakeAtOnce.cpp). A request's decision as the resolver
    // makes it on the thread that read it (IConnectionFactoryResolver::resolveAtOnce), and what it
    // found of one it did not decide, for the handshake thread to go on from.
    struct AtOnceDecision
    {
        IResourceResolver::AtOnce done = IResourceResolver::AtOnce::NotAtOnce;
        ResourceResult answer;
        std::string notes;
        Common::Time arrived; // when the decision began, for its access line
        Common::SmartPtr<Common::IRefCnt> progress;
    };
    // NotAtOnce when the resolver throws (logged) or the channel has gone. REQUIRES the handshake
    // lock, on the thread that read the request.
    AtOnceDecision decideAtOnce(const std::string& resource, const std::vector<std::string>& encodings)
        REQUIRES(m_lock);
    // Answers the request for resource with decision's answer here: the handshake thread holds
    // nothing of it. ended: the peer has ended its sending, or what it reads (the answer is then
    // written at the channel's write event, once the channel has read that end).
    void answerAtOnce(const std::string& resource, AtOnceDecision& decision, bool ended) REQUIRES(m_lock);

    // The road through the handshake thread: the rest, below.
    // The handshake thread has stopped before the peer's object reached it (it came as the gateway
    // stops): it is answered as the stop answers what the thread held, and the channel closed once
    // that is written.
    void answerStopping() REQUIRES(m_lock);
    // Answers result, with line as the access line, and closes the channel once that is written,
    // waiting for no peer.
    void answerAndClose(const ResourceResult& result, std::unique_ptr<AccessLog::Line> line) REQUIRES(m_lock);
    // The channel has ended: holds it while the decision is awaited if the peer had ended its
    // sending before (the handshake thread is told of that end); false otherwise.
    bool holdEndedChannel() REQUIRES(m_lock);
    // The decision has come: when the channel had ended meanwhile, its access line is written as
    // not delivered and the handshake ends (true).
    bool answeredWithoutChannel() REQUIRES(m_lock);
    // Another client's newcomer took the place of this connection, which has sent no whole object
    // or has its answer: the handshake ends and the channel is closed in order; a peer that sent
    // bytes but no object has its access line ("no whole request: turned away (another address took
    // its place) after <n> bytes").
    void endForAnother();
    // The place may be given to another client's newcomer (endForAnother).
    void keepPlaceEndable() REQUIRES(m_lock);
    // closeWhenAnswered's work, the channel held.
    void closeOnceAnswered(int milliseconds) REQUIRES(m_lock);
    // The handshake lets go of the channel: its place is free.
    void leavePlace() REQUIRES(m_lock);
    // Lets go of the channel and tells the handshake thread, once; returns the
    // channel. REQUIRES the handshake lock.
    Common::SmartPtr<net::IChannel> end() REQUIRES(m_lock);
    // Makes line the one to write once the answer's fate is known; written at once, undelivered,
    // when there is no channel to write the answer to. REQUIRES the handshake lock.
    void awaitAnswerWritten(std::unique_ptr<AccessLog::Line> line) REQUIRES(m_lock);
    // Writes the access line waiting, if any. REQUIRES the handshake lock.
    void writeAccessLine(bool delivered) REQUIRES(m_lock);
    // The channel ended (ending: -4, its end or failure) before the peer's object was whole: the
    // access line of a refused oversized message, or of the bytes sent, if any. REQUIRES the
    // handshake lock.
    void endedWithoutObject(const ResourceResult& ending) REQUIRES(m_lock);
    // Writes the access line of a connection that sent bytes but no whole object, ended as ending
    // says ("no whole request: <ending> after <n> bytes", timed from the accept), or whose bytes
    // went no further than held's own opening (net::IChannel::opening; held may be null); none
    // for a peer that sent nothing. REQUIRES the handshake lock.
    void writeWithoutObject(const char* ending, const net::IChannel* held) REQUIRES(m_lock);
    // The access line of the peer's own object, refused or not answered: outcome. REQUIRES the
    // handshake lock.
    std::unique_ptr<AccessLog::Line> lineOfObject(const std::string& outcome) const REQUIRES(m_lock);

    const Common::SmartPtr<ConnectionHandshakeThread> m_thread;
    // The peer's URI as the channel named it at the accept, for every line of the connection; kept
    // here too, as the channel goes before the last of them.
    const std::string m_peer;
    const Common::Time m_accepted; // accepted(): a line without an object counts from here
    Common::SmartPtr<IConnectionFactory> m_factory;
    std::string m_encoding;
    std::string m_name;
    bool m_closeWhenAnswered; // the answer refuses a broken object, or comes after the deadline
    bool m_deadlinePassed;    // closeWhenAnswered has said so
    // A "redirect" or "error" is written: the peer's close (a reset included, as a load
    // balancer's health check ends) is the exchange's end, not a broken handshake.
    bool m_answered;
    bool m_ended;
    bool m_decisionAwaited; // the object went to the handshake thread, which has not answered yet
    bool m_decidedAtOnce;   // the request was answered here: the handshake thread holds nothing of it
    bool m_channelEnded;    // the channel held has ended (holdEndedChannel)
    // The peer has ended its sending: the channel is half-closed, or held ended (holdEndedChannel).
    // Set under the handshake lock.
    std::atomic<bool> m_inputEnded;
    enum class Watch
    {
        Queued,    // queueAccepted's item waits for the handshake thread
        Watched,   // the thread watches the deadline
        EndedFirst // the handshake ended before the watch began
    };
    std::atomic<Watch> m_watch{Watch::Queued};
    // The line to write once the answer has been written, or not.
    std::unique_ptr<AccessLog::Line> m_accessLine GUARDED_BY(m_lock);
    // The channel's place, kept until the handshake lets go of the channel (keepPlace).
    Common::SmartPtr<net::IClientPlace> m_place GUARDED_BY(m_lock);
};

} // namespace ZERB
