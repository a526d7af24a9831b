/*
 * Tests how the base of the connection handshakes cuts one JSON object out of a byte stream,
 * judges it and writes its own texts. A recording handshake hangs on a fake channel as its
 * handler. Bytes delivered to the channel reach the base, which hands back either a whole request
 * or a result, and the recorder keeps both in vectors for the asserts. Failures must also close
 * the channel and make the base let go of it. The message texts are checked apart from any
 * channel, in tables of input and expected outcome.
 */
#include "HandshakeTestDoubles.h"
#include "ZERB/connection/ConnectionHandshakeBase.h"
#include "ZERB/connection/HandshakeMessage.h"
#include "ZERB/connection/HandshakeScanner.h"
#include "net/IReadDataStream.h"
#include "selftest/CapturingAppender.h"
#include "selftest/SuiteRegistry.h"

#include <cppunit/extensions/HelperMacros.h>

#include <stdexcept>
#include <string>
#include <vector>

using handshaketest::FakeChannel;
using ZERB::HandshakeMessage;
using ZERB::ResourceResult;

namespace {

// A side that only records what the base hands it.
class RecordingHandshake : public ZERB::ConnectionHandshakeBase
{
public:
    // Gives the base its channel at once, so that a failure has something to close; holdsChannel()
    // tells whether it still has it.
    explicit RecordingHandshake(net::IChannel* channel) { holdChannel(channel); }

    // Plays the part of a side that has made its decision. sendResult is called with m_lock held,
    // the same lock holdsChannel() takes before it looks at the channel.
    void answer(const ResourceResult& result)
    {
        Common::AutoLock guard(m_lock);
        sendResult(result);
    }
    // Turns false once the base has let go of the channel, which the failure tests check next to
    // the count of closes.
    bool holdsChannel() const
    {
        Common::AutoLock guard(m_lock);
        return channel() != nullptr;
    }

    std::vector<std::string> requests; // "<resource>|<encoding>,<encoding>"
    // Filled by onHandleResult, here with the failures the base finds itself: too large, socket
    // closed, broken stream. A whole request lands in requests instead, so a test can tell the two
    // ways apart by which vector is empty.
    std::vector<ResourceResult> results;
    // A counter and not a flag, so that a completion reported once per partial send would show.
    int sendsCompleted = 0;

protected:
    void onHandleResult(const ResourceResult& result) override { results.push_back(result); }
    void onHandleRequest(const char* resource, const std::vector<std::string>& encodings) override
    {
        std::string text = std::string(resource) + "|";
        // The comma goes before every item but the first: {"binary", "json"} becomes
        // "binary,json", and an empty list leaves the text ending in '|'.
        for (size_t i = 0; i < encodings.size(); ++i)
            text += (i ? "," : "") + encodings[i];
        requests.push_back(text);
    }
    void onSendResultComplete() override { ++sendsCompleted; }
};

// The encodings are fixed, so a request made here is recorded as its resource followed by
// "|binary,json", and the length of the text depends on the resource alone.
std::string requestFor(const std::string& resource)
{
    return HandshakeMessage::request(resource, {"binary", "json"});
}

} // namespace

class HandshakeFramingTest : public CppUnit::TestFixture
{
    // CppUnit runs only the methods listed here; a test that is declared but not listed compiles
    // and is passed over without a word.
    CPPUNIT_TEST_SUITE(HandshakeFramingTest);
    CPPUNIT_TEST(testObjectArrivesWholeWhateverTheCutsAndStringsHoldBracesAndEscapedQuotes);
    CPPUNIT_TEST(testOnlyTheFirstObjectIsHandledAndLaterBytesAreDropped);
    CPPUNIT_TEST(testStrayClosersBeforeTheObjectAreIgnored);
    CPPUNIT_TEST(testObjectBeyondTheBoundEndsTheHandshakeAndClosesTheChannel);
    CPPUNIT_TEST(testChannelEndIsReportedAsSocketClosed);
    CPPUNIT_TEST(testFailingStreamEndsTheHandshakeAndClosesTheChannel);
    CPPUNIT_TEST(testMessageChecksAndTheirTexts);
    CPPUNIT_TEST(testWrittenMessages);
    CPPUNIT_TEST(testAnswerGoesOutInPartsAndCompletesOnce);
    CPPUNIT_TEST_SUITE_END();

public:
    void testObjectArrivesWholeWhateverTheCutsAndStringsHoldBracesAndEscapedQuotes()
    {
        // Every cut of this text falls somewhere: inside the string, right after
        // its backslashes, between a brace and a quote.
        const std::string resource = "/a{b}[c]\"d\\\"}{";
        // The line break and blanks in front must not disturb the scan. Written as JSON, the
        // quotes and the backslash of the resource get backslashes of their own, so the scan has
        // to pair them to know which quote ends the string.
        const std::string wire = "\r\n  " + requestFor(resource);
        // From single bytes up to 512, which is more than the whole text, so the last round
        // delivers it in one piece.
        for (int chunk : {1, 2, 3, 7, 512})
        {
            // Each round needs a new pair, because a handshake handles one object and drops what
            // follows.
            const Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
            const Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake(channel));
            channel->setChannelHandler(handshake);
            channel->deliver(wire, chunk);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::to_string(chunk), size_t(1), handshake->requests.size());
            CPPUNIT_ASSERT_EQUAL(resource + "|binary,json", handshake->requests[0]);
            CPPUNIT_ASSERT(handshake->results.empty());
            // The handshake is declared after the channel, so its pointer is released first;
            // detaching it here leaves the channel without a handler by then.
            channel->setChannelHandler(nullptr);
        }
    }

    void testOnlyTheFirstObjectIsHandledAndLaterBytesAreDropped()
    {
        // Must stand before the first delivery, since the warning counted below is logged while
        // the bytes are read.
        selftest::LogCapture capture("ZERB.Core.ConnectionHandshake", log4cxx::Level::getWarn());
        const Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
        const Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake(channel));
        channel->setChannelHandler(handshake);
        // Two objects in one write, then a third in a later read: one decision
        // only.
        const std::string two = requestFor("/first") + requestFor("/second");
        // The full length must be taken although the second object is dropped: surplus bytes are
        // read off the channel, not left in it.
        CPPUNIT_ASSERT_EQUAL(two.size(), channel->deliver(two));
        CPPUNIT_ASSERT_EQUAL(requestFor("/third").size(), channel->deliver(requestFor("/third")));
        CPPUNIT_ASSERT_EQUAL(size_t(1), handshake->requests.size());
        CPPUNIT_ASSERT_EQUAL(std::string("/first|binary,json"), handshake->requests[0]);
        // Surplus came twice, behind the first object and in a later read, yet the warning is
        // logged once per handshake and not once per read.
        CPPUNIT_ASSERT_EQUAL(size_t(1), capture.count(log4cxx::Level::getWarn(), "after its handshake message"));
        channel->setChannelHandler(nullptr);
    }

    void testStrayClosersBeforeTheObjectAreIgnored()
    {
        const Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
        const Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake(channel));
        channel->setChannelHandler(handshake);
        // A scan that counted the four leading closers would stand at depth -4 when the request
        // begins, and one that ignored the quotes would take the brace between them for an opener.
        // Either would miss the request's real end.
        channel->deliver("}]]} \"{\" " + requestFor("/x"), 3);
        CPPUNIT_ASSERT_EQUAL(size_t(1), handshake->requests.size());
        CPPUNIT_ASSERT(handshake->results.empty());
        channel->setChannelHandler(nullptr);
    }

    void testObjectBeyondTheBoundEndsTheHandshakeAndClosesTheChannel()
    {
        const size_t bound = ZERB::HandshakeScanner::kMaxObjectBytes;
        // What a request costs besides its resource: 69 bytes. The letter 'r' needs no escape in
        // JSON, so each one adds a single byte, and bound - 69 of them make a text of exactly the
        // bound.
        const std::string envelope = requestFor("");
        {
            // Exactly at the bound: still a handshake.
            const std::string fits = requestFor(std::string(bound - envelope.size(), 'r'));
            CPPUNIT_ASSERT_EQUAL(bound, fits.size());
            const Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
            const Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake(channel));
            channel->setChannelHandler(handshake);
            channel->deliver(fits);
            CPPUNIT_ASSERT_EQUAL(size_t(1), handshake->requests.size());
            CPPUNIT_ASSERT_EQUAL(0, channel->closes.load());
            channel->setChannelHandler(nullptr);
        }
        {
            // One byte more, or an object that never closes: refused before it grows
            // further.
            const Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
            const Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake(channel));
            channel->setChannelHandler(handshake);
            // Twelve bytes and then three times the bound in digits, with no closer at all. The
            // expected code is -6 for the size and not -3 for a parse error, so the refusal comes
            // from counting and does not wait for an end.
            channel->deliver("{\"request\":[" + std::string(3 * bound, '1'));
            CPPUNIT_ASSERT(handshake->requests.empty());
            // One result only, although about twice the bound still follows the byte that broke
            // the limit.
            CPPUNIT_ASSERT_EQUAL(size_t(1), handshake->results.size());
            CPPUNIT_ASSERT_EQUAL(int32_t(-6), handshake->results[0].code);
            CPPUNIT_ASSERT_EQUAL(std::string("handshake message too large"), handshake->results[0].text);
            CPPUNIT_ASSERT_EQUAL(1, channel->closes.load());
            CPPUNIT_ASSERT(!handshake->holdsChannel());
            channel->setChannelHandler(nullptr);
        }
        {
            // Blanks before the object count as its bytes: as many as the bound are taken, one more
            // ends the handshake.
            const Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
            const Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake(channel));
            channel->setChannelHandler(handshake);
            // All blanks are taken and nothing is reported: reaching the bound without an object
            // is not yet a failure.
            CPPUNIT_ASSERT_EQUAL(bound, channel->deliver(std::string(bound, ' ')));
            CPPUNIT_ASSERT(handshake->results.empty());
            CPPUNIT_ASSERT_EQUAL(0, channel->closes.load());
            // The leading blank alone brings the count to bound + 1, so the complete request
            // behind it is never handled.
            channel->deliver(" " + requestFor("/x"));
            CPPUNIT_ASSERT(handshake->requests.empty());
            CPPUNIT_ASSERT_EQUAL(size_t(1), handshake->results.size());
            CPPUNIT_ASSERT_EQUAL(std::string("handshake message too large"), handshake->results[0].text);
            CPPUNIT_ASSERT_EQUAL(1, channel->closes.load());
            channel->setChannelHandler(nullptr);
        }
    }

    void testChannelEndIsReportedAsSocketClosed()
    {
        const Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
        const Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake(channel));
        channel->setChannelHandler(handshake);
        // The flag tells an end caused by an error from a plain one and changes only the end of
        // the text. The base reports each end it is told of, so one handshake serves for both.
        channel->endByPeer(false);
        channel->endByPeer(true);
        CPPUNIT_ASSERT_EQUAL(size_t(2), handshake->results.size());
        CPPUNIT_ASSERT_EQUAL(int32_t(-4), handshake->results[0].code);
        CPPUNIT_ASSERT_EQUAL(std::string("socket closed"), handshake->results[0].text);
        CPPUNIT_ASSERT_EQUAL(std::string("socket closed due to error"), handshake->results[1].text);
        channel->setChannelHandler(nullptr);
    }

    void testFailingStreamEndsTheHandshakeAndClosesTheChannel()
    {
        struct ThrowingStream : net::IReadDataStream
        {
            int recv(int, void*) override { throw std::runtime_error("stream broke"); }
        };
        const Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
        const Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake(channel));
        channel->setChannelHandler(handshake);
        ThrowingStream stream;
        // Called directly, past the channel, to put in a stream that throws. The exception must
        // not leave onRead: it becomes result -1 with a general text, and "stream broke" does not
        // appear in it.
        handshake->onRead(&stream);
        CPPUNIT_ASSERT_EQUAL(size_t(1), handshake->results.size());
        CPPUNIT_ASSERT_EQUAL(int32_t(-1), handshake->results[0].code);
        CPPUNIT_ASSERT_EQUAL(std::string("the handshake failed"), handshake->results[0].text);
        CPPUNIT_ASSERT_EQUAL(1, channel->closes.load());
        CPPUNIT_ASSERT(!handshake->holdsChannel());
        channel->setChannelHandler(nullptr);
    }

    void testMessageChecksAndTheirTexts()
    {
        struct Case
        {
            // Also the message of the asserts, so a failing row names itself.
            const char* text;
            HandshakeMessage::Kind kind;
            // A Failure carries the reader's own code: -3 for text that is not whole JSON, -7 for
            // another version, -6 for a missing or wrongly typed member. An Answer carries the
            // peer's decision: 0 for a result, 1 for a redirect, -10 for an error.
            int32_t code;
            // For an Answer this is what the peer sent: the chosen encoding, the redirect's
            // address or the error's message. For a Failure it is the reader's own wording.
            const char* outcome;
            // The number the peer put into its "error", kept apart from code: 404 arrives as code
            // -10 with userCode 404. It is 0 in the other rows.
            int32_t userCode;
        };
        using K = HandshakeMessage::Kind;
        // The version is compared as an exact string, so "1.5 " with a blank does not match, while
        // the number 1.5 counts as a missing string. An error code may be true, read as 1, but
        // 1099511627776 is 2^40 and is refused; cut to 32 bits it would pass as 0. A null
        // "encoding" is an empty list, an empty object is not. Array items are counted from 0, so
        // the 2 in ["json",2] is item 1.
        const Case cases[] = {
            {"{\"request\":{\"resource\":\"/r\",\"encoding\":[]},\"zerb\":\"1.6\"}", K::Failure, -7,
             "Versions do not match", 0},
            {"{\"request\":{\"resource\":\"/r\",\"encoding\":[]},\"zerb\":\"1.5 "
             "\"}",
             K::Failure, -7, "Versions do not match", 0},
            {"{\"request\":{\"resource\":\"/r\",\"encoding\":[]},\"zerb\":1.5}", K::Failure, -6,
             "member 'zerb' does not exist or is not a string", 0},
            {"[\"zerb\",\"1.5\"]", K::Failure, -6, "member 'zerb' does not exist or is not a string", 0},
            {"{\"zerb\":\"1.5\",\"hello\":{}}", K::Failure, -6, "received message does not contain a valid verb", 0},
            {"{\"zerb\":\"1.5\",\"request\":{\"resource\":\"/r\"", K::Failure, -3, "json parse error", 0},
            // "error" wins over every other verb.
            {"{\"request\":{\"resource\":\"/"
             "r\",\"encoding\":[]},\"error\":{\"code\":404,\"message\":\"No such "
             "thing\"},\"zerb\":\"1.5\"}",
             K::Answer, -10, "No such thing", 404},
            {"{\"error\":{\"code\":true,\"message\":\"m\"},\"zerb\":\"1.5\"}", K::Answer, -10, "m", 1},
            {"{\"error\":{\"code\":-9,\"message\":\"m\"},\"zerb\":\"1.5\"}", K::Answer, -10, "m", -9},
            {"{\"error\":{\"code\":1099511627776,\"message\":\"m\"},\"zerb\":\"1."
             "5\"}",
             K::Failure, -6, "member 'code' does not exist or is not an integer", 0},
            {"{\"error\":{\"code\":\"1\",\"message\":\"m\"},\"zerb\":\"1.5\"}", K::Failure, -6,
             "member 'code' does not exist or is not an integer", 0},
            {"{\"error\":{\"code\":1},\"zerb\":\"1.5\"}", K::Failure, -6,
             "member 'message' does not exist or is not a string", 0},
            {"{\"error\":3,\"zerb\":\"1.5\"}", K::Failure, -6, "member 'error' is not an object", 0},
            {"{\"request\":\"x\",\"zerb\":\"1.5\"}", K::Failure, -6, "member 'request' is not an object", 0},
            {"{\"request\":{\"encoding\":[]},\"zerb\":\"1.5\"}", K::Failure, -6,
             "member 'resource' does not exist or is not a string", 0},
            {"{\"request\":{\"resource\":\"/r\",\"encoding\":{}},\"zerb\":\"1.5\"}", K::Failure, -6,
             "member 'encoding' does not exist or is not an array", 0},
            {"{\"request\":{\"resource\":\"/"
             "r\",\"encoding\":[\"json\",2]},\"zerb\":\"1.5\"}",
             K::Failure, -6, "array item 1 is not a string", 0},
            {"{\"request\":{\"resource\":\"/"
             "r\",\"encoding\":null},\"zerb\":\"1.5\"}",
             K::Request, 0, "", 0},
            {"{\"redirect\":5,\"zerb\":\"1.5\"}", K::Failure, -6, "member 'redirect' is not a string", 0},
            {"{\"redirect\":\"tcp://h:2/x\",\"zerb\":\"1.5\"}", K::Answer, 1, "tcp://h:2/x", 0},
            {"{\"result\":{\"encoding\":\"json\"},\"zerb\":\"1.5\"}", K::Answer, 0, "json", 0},
            {"{\"result\":null,\"zerb\":\"1.5\"}", K::Failure, -6,
             "member 'encoding' does not exist or is not a string", 0},
            {"{\"provide\":{\"service\":\"c\",\"encoding\":[\"json\"]},\"zerb\":"
             "\"1.5\"}",
             K::Failure, -6, "member 'redirect' does not exist or is not an array", 0},
            {"{\"provide\":{\"service\":\"c\",\"encoding\":[],\"redirect\":[\"u\","
             "null]},\"zerb\":\"1.5\"}",
             K::Failure, -6, "array item 1 is not a string", 0},
        };
        for (const Case& c : cases)
        {
            const HandshakeMessage message = HandshakeMessage::read(c.text);
            CPPUNIT_ASSERT_MESSAGE(c.text, message.kind == c.kind);
            // A request is no outcome, so the row's code, text and userCode are not compared. The
            // one such row has a null "encoding", which must read as an empty list.
            if (c.kind == K::Request)
            {
                CPPUNIT_ASSERT_MESSAGE(c.text, message.encodings.empty());
                continue;
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.code, message.outcome.code);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, std::string(c.outcome), message.outcome.text);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.text, c.userCode, message.outcome.userCode);
        }

        // Reads back what provide() wrote. The first argument travels as "service" and returns as
        // name; both lists must keep their order.
        const HandshakeMessage provide = HandshakeMessage::read(
            HandshakeMessage::provide("cookie", {"json", "binary"}, {"tcp://127.0.0.1:9/", "tcp://[::1]:9/"}));
        CPPUNIT_ASSERT(provide.kind == K::Provide);
        CPPUNIT_ASSERT_EQUAL(std::string("cookie"), provide.name);
        // The inner parentheses are needed because the preprocessor would split the macro's
        // argument at the comma between the braces.
        CPPUNIT_ASSERT((provide.encodings == std::vector<std::string>{"json", "binary"}));
        CPPUNIT_ASSERT((provide.redirects == std::vector<std::string>{"tcp://127.0.0.1:9/", "tcp://[::1]:9/"}));
    }

    void testWrittenMessages()
    {
        // The members come out in alphabetical order, whatever the order of the arguments:
        // "encoding" stands before "resource". The whole text is compared, so a change of order or
        // spacing fails here even if it still parses.
        CPPUNIT_ASSERT_EQUAL(std::string("{\"request\":{\"encoding\":[\"binary\","
                                         "\"json\"],\"resource\":\"/x\"},"
                                         "\"zerb\":\"1.5\"}"),
                             requestFor("/x"));
        // Empty values are written and not left out, since a request without "resource" is refused
        // when read.
        CPPUNIT_ASSERT_EQUAL(std::string("{\"request\":{\"encoding\":[],"
                                         "\"resource\":\"\"},\"zerb\":\"1.5\"}"),
                             HandshakeMessage::request("", {}));
        CPPUNIT_ASSERT_EQUAL(std::string("{\"provide\":{\"encoding\":[\"json\"],"
                                         "\"redirect\":[],\"service\":\"c\"},"
                                         "\"zerb\":\"1.5\"}"),
                             HandshakeMessage::provide("c", {"json"}, {}));
        // The code picks the verb: 0 writes "result", 1 writes "redirect", and the negative ones
        // here write "error". Within an error a userCode other than 0 takes the place of the code:
        // {-10, 404} sends 404, {-10, 0} sends -10.
        const struct
        {
            ResourceResult result;
            const char* text;
        } answers[] = {
            {{0, "json", 0}, "{\"result\":{\"encoding\":\"json\"},\"zerb\":\"1.5\"}"},
            {{1, "tcp://h:1/", 0}, "{\"redirect\":\"tcp://h:1/\",\"zerb\":\"1.5\"}"},
            {{-10, "No such thing", 0},
             "{\"error\":{\"code\":-10,\"message\":\"No such "
             "thing\"},\"zerb\":\"1.5\"}"},
            {{-10, "No such thing", 404},
             "{\"error\":{\"code\":404,\"message\":\"No such "
             "thing\"},\"zerb\":\"1.5\"}"},
            {{-9, "none of the encodings are allowed/available", 0},
             "{\"error\":{\"code\":-9,\"message\":\"none of the encodings are "
             "allowed/available\"},\"zerb\":\"1.5\"}"},
        };
        for (const auto& answer : answers)
            CPPUNIT_ASSERT_EQUAL(std::string(answer.text), HandshakeMessage::answer(answer.result));
    }

    void testAnswerGoesOutInPartsAndCompletesOnce()
    {
        const Common::SmartPtr<FakeChannel> channel(new FakeChannel("tcp://127.0.0.1:1", "tcp://127.0.0.1:2"));
        const Common::SmartPtr<RecordingHandshake> handshake(new RecordingHandshake(channel));
        channel->setChannelHandler(handshake);
        // Nothing is pending until an answer has been given.
        CPPUNIT_ASSERT(!handshake->hasDataToWrite());
        handshake->answer(ResourceResult(0, "binary", 0));
        channel->written.perSend = 0; // the socket would block
        CPPUNIT_ASSERT_EQUAL(std::string(), channel->flush());
        // A send that takes no bytes must leave the answer pending, so that the next flush can
        // still deliver it from its first byte.
        CPPUNIT_ASSERT(handshake->hasDataToWrite());
        // The answer is 45 bytes long, so at 5 bytes a send it leaves in nine pieces, which must
        // join up without a gap or a repeat.
        channel->written.perSend = 5;
        CPPUNIT_ASSERT_EQUAL(HandshakeMessage::answer(ResourceResult(0, "binary", 0)), channel->flush());
        // Completion belongs to the last piece: neither the blocked attempt nor the partial sends
        // may count.
        CPPUNIT_ASSERT_EQUAL(1, handshake->sendsCompleted);
        CPPUNIT_ASSERT(!handshake->hasDataToWrite());
        channel->setChannelHandler(nullptr);
    }
};

SELFTEST_SUITE(HandshakeFramingTest);
