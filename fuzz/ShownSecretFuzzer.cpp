// libFuzzer target for what a log line shows of a text that may hold a secret: scripts/fuzz.sh
// shown_secret_fuzzer [seconds]. The input builds a program's command line, of one of the kit's
// programs or of another, and a resource a client asks for, each with a marked secret in a place
// where only what is known to be public may show (a value, a bare word, a user info, a query's
// value, a word beside a blank of another alphabet, a kit option's value of no public kind, any
// value of a kit option on another program ...) among arguments and paths made of the input's own
// bytes. The marker never shows:
// not in what net::maskArguments makes of the arguments, not in what Common::Redaction makes of the
// resource.
#include "FuzzSupport.h"

#include "net/OptionKeys.h"
#include "net/Redaction.h"

#include "Common/Redaction.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Of none of the texts below: where it shows, it came from the secret.
const std::string kMarker = "ZQ7XJ";

std::string without(std::string text, const std::string& characters)
{
    for (std::string::size_type at = text.find_first_of(characters); at != std::string::npos;
         at = text.find_first_of(characters, at))
        text.erase(at, 1);
    return text;
}

// Bytes of the input with no marker in them, even once a marker between two parts is taken out.
std::string unmarked(fuzz::Input& input)
{
    std::string text = input.bytes(input.byte() % 24);
    for (std::string::size_type at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker))
        text.erase(at, kMarker.size());
    return text;
}

// The marked secret: the marker and bytes of the input, without a blank, where a word would end and
// another begin that may well be public (an option's name after a secret's first word).
std::string secret(fuzz::Input& input)
{
    return kMarker + without(unmarked(input), " \t");
}

// A secret standing as a word of its own: no key before "=" or ":" either.
std::string bareSecret(fuzz::Input& input)
{
    return without(secret(input), "=:");
}

// A program's arguments with one secret where the rule shows nothing of it, on any program: the
// kit's options here take values of no public kind.
std::vector<std::string> argumentsWithSecret(fuzz::Input& input)
{
    const std::string s = secret(input);
    switch (input.byte() % 24)
    {
    case 0:
        return {"--dbpass", s};
    case 1:
        return {"--dbpass=" + s};
    case 2:
        return {"-p" + s};
    case 3:
        return {"password=" + s};
    case 4:
        return {"password:" + s};
    case 5:
        return {"password:", s};
    case 6:
        return {"password: " + s};
    case 7:
        return {bareSecret(input)};
    case 8:
        return {"https://" + s + "@git.example/r.git"};
    case 9:
        return {"https://h.example/x?token=" + s};
    case 10:
        return {"{\"password\":\"" + s + "\"}"};
    case 11:
        return {"/srv/x;p=" + s, "/srv/x?t=" + s, "/srv/x#" + s, "/srv/x@" + s, "/usr/bin:" + s};
    case 12:
        return {"--password\xc2\xa0" + s};
    case 13:
        return {"-p" + s + "=t"};
    case 14:
        return {bareSecret(input) + "=", bareSecret(input) + "=="};
    case 15:
        return {"--dbpass", "-x" + s, bareSecret(input)};
    case 16:
        return {"--password " + s + " " + bareSecret(input)};
    case 17:
        return {"--port", "40123", "--token", s};
    case 18:
        return {"admin:" + s + "@db.example:5432"};
    case 19:
        return {"--config", s, "--zerbconfig", "ProxyPassword=" + s};
    case 20:
        return {"--logfile", "/tmp/x?token=" + s};
    case 21:
        return {"--closetimeout=" + s};
    case 22:
        return {"--listenuri", "https://" + s + "@127.0.0.1:1/x"};
    default:
        return {"tcp://127.0.0.1:40123/x?key=" + without(s, "&;#?")};
    }
}

// Another program's arguments with one secret where only that program's kind hides it: values
// of a public kind after the kit's option names, which another program may read as anything.
std::vector<std::string> otherProgramsArgumentsWithSecret(fuzz::Input& input)
{
    const std::string word = without(secret(input), ":@?#;=");
    switch (input.byte() % 4)
    {
    case 0:
        return {"--logfile", "/" + word};
    case 1:
        return {"--listenuri", "tcp://127.0.0.1:1/" + word};
    case 2:
        return {"--listenoptions", "CAFile=" + word};
    default:
        return {"--verbose", "/" + word};
    }
}

// A resource a client asks for, with one secret where only its path and its query's names show.
std::string resourceWithSecret(fuzz::Input& input)
{
    const std::string path = unmarked(input);
    const std::string value = without(secret(input), "&;#?");
    switch (input.byte() % 6)
    {
    case 0:
        return path + "?access_token=" + value;
    case 1:
        return path + ";jsessionid=" + value;
    case 2:
        return path + "?" + without(value, "=");
    case 3:
        return path + "#" + secret(input);
    case 4:
        return "ws://" + without(secret(input), "/?#") + "@127.0.0.1:17642/" + path;
    default:
        return "ws://127.0.0.1:17642/" + path + "?a=" + value + "&b=" + value;
    }
}

void checkUnmarked(const std::string& what, const std::string& shown)
{
    if (shown.find(kMarker) != std::string::npos)
        fuzz::fail(what + " shows the secret: '" + shown + "'");
}

} // namespace

std::vector<std::string> fuzz::seeds()
{
    return {std::string("\x03/opt\x00\x05S3cr3", 9), std::string("\x05plain\x08=t:x@y/z\x07", 16),
            std::string("\x0b\x02\x04/a?b\x11\x01\x03", 10), std::string("\x07\x00\x0e\x01\x06\x04\x04\x00", 8)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    static const char* const kPrograms[] = {"/opt/velmo/bin/q7rapihost", "velmosdksrv", "/bin/sh",
                                            "/opt/velmo/bin/q7rapihost.sh"};
    const std::string program = kPrograms[input.byte() % 4];
    const bool kitProgram = net::isKitProgram(program);
    // Arguments of the input's own bytes before the secret's, each in its own place, then two
    // switches of the kit's programs that leave nothing pending there: the first may be taken as the
    // value of an option of the programs before it, which is public. On another program they are
    // options like any other, whose values are hidden.
    std::vector<std::string> arguments;
    for (int count = input.byte() % 4; count > 0; --count)
        arguments.push_back(unmarked(input));
    arguments.insert(arguments.end(), {"--verbose", "--verbose"});
    const std::vector<std::string> marked =
        kitProgram || input.byte() % 2 == 0 ? argumentsWithSecret(input) : otherProgramsArgumentsWithSecret(input);
    arguments.insert(arguments.end(), marked.begin(), marked.end());
    for (int count = input.byte() % 3; count > 0; --count)
        arguments.push_back(unmarked(input));

    const std::vector<std::string> shown =
        net::maskArguments(program, arguments, {"127.0.0.1", "40123", "127.0.0.1:40123"});
    if (shown.size() != arguments.size())
        fuzz::fail("the arguments were not shown one for one");
    std::string all = program + ":";
    for (const std::string& argument : arguments)
        all += " '" + argument + "'";
    for (const std::string& argument : shown)
        checkUnmarked("the arguments" + all, argument);

    const std::string resource = resourceWithSecret(input);
    checkUnmarked("the resource '" + resource + "'", Common::Redaction::maskClientUri(resource));
    checkUnmarked("the resource '" + resource + "'", Common::Redaction::escapeClientUriForLog(resource));
    return 0;
}
