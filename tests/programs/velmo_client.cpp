// velmo_client <uri> [--encoding binary|json] [--options <channel options>]
//
// A client of the model service as users write one: finds "Server" at the URI (directly at a host,
// or through the gateway), creates a session, opens the engine's test project, works with it and
// closes. Prints one line per step and exits 0 only when every step succeeded; 2 for a bad command
// line.
#include "RAPI/rapi.h"
#include "RAPI/rapiStub.h"

#include "ZERB/ICore.h"
#include "ZERB/IConfig.h"
#include "ZERB/IObjectRegister.h"

#include "Common/SmartPtr.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Common::SmartPtr;

struct Arguments
{
    std::string uri;
    bool json = false;
    std::string options;
};

bool parseArguments(int argc, char** argv, Arguments& arguments)
{
    if (argc < 2)
        return false;
    arguments.uri = argv[1];
    for (int i = 2; i < argc; ++i)
    {
        if (i + 1 >= argc)
            return false;
        const std::string name = argv[i];
        const std::string value = argv[++i];
        if (name == "--encoding" && (value == "binary" || value == "json"))
            arguments.json = value == "json";
        else if (name == "--options")
            arguments.options = value;
        else
            return false;
    }
    return true;
}

std::string describe(const RAPI::Status& status)
{
    std::string text = "flags " + std::to_string(status.flags);
    for (const RAPI::StatusMessage& message : status.messages)
        text += "; " + message.message;
    return text;
}

// What the steps share: the connection's objects, held as a real client holds them.
struct ClientState
{
    SmartPtr<ZERB::ICore> core;
    SmartPtr<RAPI::IServer> server;
    SmartPtr<RAPI::ISession> session;
};

// A step throws to fail; its text says what it did.
struct Step
{
    const char* name;
    std::function<std::string(ClientState&)> run;
};

std::vector<Step> steps(const Arguments& arguments)
{
    return {
        {"lookup Server",
         [&arguments](ClientState& state) {
             const SmartPtr<ZERB::IObjectRegister> registry(state.core->getRemoteObjectRegister(
                 arguments.uri.c_str(), arguments.options.empty() ? nullptr : arguments.options.c_str()));
             state.server = registry->lookupSingleton<RAPI::IServer>("Server");
             if (!state.server)
                 throw std::runtime_error("nothing published as \"Server\"");
             return std::string("found at ") + arguments.uri;
         }},
        {"create session",
         [](ClientState& state) {
             RAPI::Status status;
             state.session = state.server->createSession("1.0", nullptr, status);
             if (!state.session || status.flags != 0)
                 throw std::runtime_error(describe(status));
             return std::string("created");
         }},
        {"open project",
         [](ClientState& state) {
             RAPI::SessionOptions options;
             options.MaxTransmitSize = 10000;
             RAPI::Status status;
             state.session->openProject("model", options, status);
             if (status.flags != 0)
                 throw std::runtime_error(describe(status));
             return std::string("opened 'model'");
         }},
        // Reading a set's labels, writing a value with its confirmation and running a procedure
        // go here, between opening and closing, as the model service comes to serve them.
        {"close session",
         [](ClientState& state) {
             RAPI::Status status;
             state.session->close(status);
             state.session = nullptr;
             if (status.flags != 0)
                 throw std::runtime_error(describe(status));
             return std::string("closed");
         }},
    };
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    Arguments arguments;
    if (!parseArguments(argc, argv, arguments))
    {
        std::cerr << "usage: velmo_client <uri> [--encoding binary|json] [--options <channel options>]\n";
        return 2;
    }
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());

    const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
    config->setInvocationTimeout(20000);
    config->setJSONAllowed(arguments.json);
    config->setBinaryAllowed(!arguments.json);
    std::cout << "encoding: " << (arguments.json ? "json" : "binary") << std::endl;

    int exitCode = 0;
    ClientState state;
    state.core = ZERB::ICore::createInstance(nullptr, config.get());
    for (const Step& step : steps(arguments))
    {
        try
        {
            const std::string done = step.run(state);
            std::cout << step.name << ": ok: " << done << std::endl;
        }
        catch (const std::exception& failure)
        {
            std::cout << step.name << ": failed: " << failure.what() << std::endl;
            exitCode = 1;
            break;
        }
    }
    state.session = nullptr;
    state.server = nullptr;
    state.core->shutdown(false);
    std::cout << (exitCode == 0 ? "all steps succeeded" : "stopped at a failed step") << std::endl;
    return exitCode;
}
