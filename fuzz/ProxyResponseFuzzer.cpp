// A proxy's answer to CONNECT, as the proxy connect reads it off the socket in whatever portions
// arrive: the header is taken up to its blank line or refused the same way however the bytes are
// cut, and a complete header goes through websocketpp's parser to the authenticator's verdict.
#include "FuzzSupport.h"

#include "net/URI.h"
#include "socketio/ProxyResponseReader.h"
#include "socketio/StandardProxyAuthenticator.h"

#include <websocketpp/http/request.hpp>
#include <websocketpp/http/response.hpp>

#include <exception>
#include <string>
#include <vector>

namespace {

struct Outcome
{
    std::string header; // what was taken, unless refused
    std::size_t taken = 0;
    std::string failure;

    bool operator==(const Outcome& o) const { return header == o.header && taken == o.taken && failure == o.failure; }
};

Outcome take(socketio::ProxyResponseReader& reader, const std::vector<std::string>& portions)
{
    Outcome outcome;
    try
    {
        for (const std::string& portion : portions)
        {
            const std::size_t taken = reader.consume(portion.data(), portion.size());
            if (taken > portion.size() || (taken < portion.size() && !reader.complete()))
                fuzz::fail("took " + std::to_string(taken) + " of " + std::to_string(portion.size()) + " bytes");
            outcome.taken += taken;
        }
    }
    catch (const std::runtime_error& e)
    {
        // A refusal ends the exchange: what was taken before it does not matter.
        Outcome refused;
        refused.failure = e.what();
        return refused;
    }
    outcome.header = reader.header();
    return outcome;
}

} // namespace

std::vector<std::string> fuzz::seeds()
{
    // The answers that the fake proxies of the self-tests give, and what a real proxy adds.
    return {"HTTP/1.1 200 Connection established\r\n\r\n",
            "HTTP/1.0 200 Connection established\r\nProxy-agent: test/1.0\r\n\r\nHELLO",
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate NTLM\r\n"
            "Content-Length: 0\r\n\r\n",
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope",
            "HTTP/1.1 502 Bad Gateway\r\n\r\n",
            "HTTP/1.1 820 OK\r\n\r\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const std::vector<std::size_t> sizes = {input.byte() % 8u, input.byte() % 64u, input.byte() % 3u};
    const std::string stream = input.rest();

    socketio::ProxyResponseReader whole;
    const Outcome atOnce = take(whole, {stream});
    socketio::ProxyResponseReader cut;
    if (!(take(cut, fuzz::chunks(stream, sizes)) == atOnce))
        fuzz::fail("the answer reads otherwise when cut differently");
    if (!whole.complete())
        return 0;

    try
    {
        websocketpp::http::parser::response response;
        whole.parseInto(response);
        if (!response.headers_ready())
            fuzz::fail("a complete header left the parser waiting");
        response.raw();
        socketio::ProxyResponseReader::printable(response.get_status_msg());
        socketio::StandardProxyAuthenticator authenticator(net::URI::FromString("tcp://127.0.0.1:3128"),
                                                           net::URI::FromString("tcp://127.0.0.1:443"));
        authenticator.getRequest();
        authenticator.handleResponse(response);
    }
    catch (const std::exception&)
    {
    }
    return 0;
}
