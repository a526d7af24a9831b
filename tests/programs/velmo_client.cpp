// velmo_client <uri> [--encoding binary|json] [--options <channel options>]
//
// A client of the model service as users write one: finds "Server" at the URI (directly at a host,
// or through the gateway), creates a session, opens the engine's test project, reads a set's
// labels, writes a value and waits for its confirmation, runs a procedure and closes. Prints one line per step and
// exits 0 only when every step succeeded; 2 for a bad command line.
#include "RAPI/Value.h"
#include "RAPI/rapi.h"
#include "RAPI/rapiSkel.h"
#include "RAPI/rapiStub.h"

#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"
#include "ZERB/IObjectRegister.h"
#include "ZERB/ISkeletonObject.h"

#include "Common/Redaction.h"
#include "Common/SmartPtr.h"

#include "selftest/Replies.h"

#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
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

// A reply that has not come by then counts as lost: the step fails instead of waiting forever.
const std::chrono::seconds replyWait(10);

// The label table of one getLabels request, put together from its blocks. The blocks are one-way
// calls, which the core's dispatcher threads may deliver in any order: each goes where its offset
// says.
class LabelsCallBack : public virtual RAPI::ElementSpaceCallBackSkeleton
{
public:
    explicit LabelsCallBack(int requestNr) : m_requestNr(requestNr) {}

    void onElementNames(int const& requestNr, int const& totalLength, int const& offset,
                        std::vector<std::string> const& names, RAPI::Status const& status) override
    {
        m_replies.record([&] {
            if (complete())
                return; // the step has its answer
            const long end = static_cast<long>(offset) + static_cast<long>(names.size());
            if (requestNr != m_requestNr)
                m_failure = "a block for request " + std::to_string(requestNr);
            else if (status.flags != 0)
                m_failure = describe(status);
            else if (!m_blocks.empty() && totalLength != m_totalLength)
                m_failure = "blocks of tables of " + std::to_string(m_totalLength) + " and " +
                            std::to_string(totalLength) + " labels";
            else if (offset < 0 || end > totalLength || (m_blocks.count(offset) && !names.empty()))
                m_failure = "a block of " + std::to_string(names.size()) + " labels at offset " +
                            std::to_string(offset) + " of " + std::to_string(totalLength);
            else
            {
                m_blocks[offset].insert(m_blocks[offset].end(), names.begin(), names.end());
                m_totalLength = totalLength;
                m_received += static_cast<long>(names.size());
            }
        });
    }

    void newElementNumbers(int const&, std::vector<int> const&, RAPI::Status const&) override {}

    // The whole table; throws when a block was wrong or the table did not complete in time.
    std::vector<std::string> await(size_t& blocks)
    {
        std::map<int, std::vector<std::string>> received;
        std::string failure;
        const bool done = m_replies.await([&] { return complete(); }, replyWait);
        m_replies.record([&] {
            received = m_blocks;
            failure =
                done ? m_failure
                     : std::to_string(m_received) + " labels after " + std::to_string(replyWait.count()) + " s, no end";
        });
        if (!failure.empty())
            throw std::runtime_error(failure);
        std::vector<std::string> table;
        for (const auto& block : received)
        {
            if (block.first != static_cast<int>(table.size()))
                throw std::runtime_error("the block at offset " + std::to_string(block.first) + " follows " +
                                         std::to_string(table.size()) + " labels");
            table.insert(table.end(), block.second.begin(), block.second.end());
        }
        blocks = received.size();
        return table;
    }

private:
    // Under the replies' lock.
    bool complete() const { return !m_failure.empty() || (!m_blocks.empty() && m_received >= m_totalLength); }

    const int m_requestNr;
    selftest::Replies m_replies;
    // By offset.
    std::map<int, std::vector<std::string>> m_blocks;
    long m_received = 0;
    int m_totalLength = 0;
    std::string m_failure;
};

// The confirmations of a data object's writes.
class WriteCallBack : public virtual RAPI::DataCallBackSkeleton
{
public:
    void flushComplete(int const& requestNr, RAPI::Status const& status) override
    {
        m_replies.record([&] { m_confirmed.emplace_back(requestNr, status); });
    }

    void onData(int const&, int const&, std::vector<int> const&, RAPI::Status const&) override {}

    // The confirmation of requestNr; throws when it did not come in time.
    RAPI::Status await(int requestNr)
    {
        RAPI::Status status;
        if (!m_replies.await([&] { return find(requestNr, status); }, replyWait))
            throw std::runtime_error("no confirmation of write " + std::to_string(requestNr) + " after " +
                                     std::to_string(replyWait.count()) + " s");
        return status;
    }

private:
    // Under the replies' lock.
    bool find(int requestNr, RAPI::Status& status) const
    {
        for (const auto& confirmed : m_confirmed)
            if (confirmed.first == requestNr)
            {
                status = confirmed.second;
                return true;
            }
        return false;
    }

    selftest::Replies m_replies;
    std::vector<std::pair<int, RAPI::Status>> m_confirmed;
};

// The end of a procedure's runs: finished (with its result) or cancelled.
class ProcedureReports : public virtual RAPI::ProcedureCallBackSkeleton
{
public:
    void onProcedureFinished(int const& requestNr, int const& result, RAPI::Status const& status) override
    {
        m_replies.record([&] { m_reports.push_back(Report{requestNr, false, result, status}); });
    }

    void onProcedureCancelled(int const& requestNr) override
    {
        m_replies.record([&] { m_reports.push_back(Report{requestNr, true, 0, RAPI::Status()}); });
    }

    // The result of run requestNr; throws when it was cancelled, failed or did not end in time.
    int await(int requestNr)
    {
        Report report{};
        if (!m_replies.await([&] { return find(requestNr, report); }, replyWait))
            throw std::runtime_error("run " + std::to_string(requestNr) + " did not end within " +
                                     std::to_string(replyWait.count()) + " s");
        if (report.cancelled)
            throw std::runtime_error("run " + std::to_string(requestNr) + " was cancelled");
        if (report.status.flags != 0)
            throw std::runtime_error(describe(report.status));
        return report.result;
    }

private:
    struct Report
    {
        int requestNr;
        bool cancelled;
        int result;
        RAPI::Status status;
    };

    // Under the replies' lock.
    bool find(int requestNr, Report& found) const
    {
        for (const Report& report : m_reports)
            if (report.requestNr == requestNr)
            {
                found = report;
                return true;
            }
        return false;
    }

    selftest::Replies m_replies;
    std::vector<Report> m_reports;
};

// What the steps share: the connection's objects, held as a real client holds them.
struct ClientState
{
    SmartPtr<ZERB::ICore> core;
    SmartPtr<RAPI::IServer> server;
    SmartPtr<RAPI::ISession> session;
    // The callback objects the service was given, withdrawn before the core shuts down.
    std::vector<SmartPtr<ZERB::ISkeletonObject>> callbacks;

    // servant, made reachable for the service through this client's core.
    template <class Servant>
    SmartPtr<Servant> activate(Servant* servant)
    {
        SmartPtr<Servant> held(servant);
        core->activate(held.get(), nullptr, 0);
        callbacks.push_back(SmartPtr<ZERB::ISkeletonObject>(held.get()));
        return held;
    }

    void withdrawCallbacks()
    {
        for (const SmartPtr<ZERB::ISkeletonObject>& servant : callbacks)
            servant->deactivate();
        callbacks.clear();
    }
};

// The kind getData is asked for: a multi-dimensional parameter of doubles.
const int doubleParameterKind = 35;

void requireOk(const RAPI::Status& status)
{
    if (status.flags != 0)
        throw std::runtime_error(describe(status));
}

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
             return "found at " + Common::Redaction::maskPassword(arguments.uri);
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
        {"read labels",
         [](ClientState& state) {
             const int requestNr = 1;
             const SmartPtr<LabelsCallBack> labels = state.activate(new LabelsCallBack(requestNr));
             RAPI::Status status;
             const SmartPtr<RAPI::IElementSpace> space(state.session->getElementSpace("S", labels.get(), status));
             requireOk(status);
             if (!space)
                 throw std::runtime_error("no element space for 'S'");
             space->getLabels(requestNr);
             size_t blocks = 0;
             const std::vector<std::string> table = labels->await(blocks);
             // The table is indexed by element number; S's elements start at 2.
             if (table.size() < 3 || table[2].empty() || table.back().empty())
                 throw std::runtime_error(std::to_string(table.size()) + " labels, without the first or last");
             return "S: " + std::to_string(table.size()) + " labels in " + std::to_string(blocks) + " blocks, '" +
                    table[2] + "' to '" + table.back() + "'";
         }},
        {"write value",
         [](ClientState& state) {
             const SmartPtr<WriteCallBack> confirmations = state.activate(new WriteCallBack());
             RAPI::Status status;
             std::string name = "P";
             int type = doubleParameterKind;
             const SmartPtr<RAPI::IData> data(state.session->getData(name, type, status));
             requireOk(status);
             if (!data)
                 throw std::runtime_error("no data object for 'P'");
             data->initData(confirmations.get(), status);
             requireOk(status);
             const std::vector<int> tuple = {5, 5};
             const double written = 4.25;
             const int requestNr = 2;
             data->flushDoubles(requestNr, tuple, {written});
             requireOk(confirmations->await(requestNr));
             // The confirmation says the engine took it; reading it back shows what it holds.
             RAPI::Value found;
             const bool present = data->find(tuple, found, status);
             requireOk(status);
             if (!present || found.type != RAPI::DoubleValue || found.dval != written)
                 throw std::runtime_error("P(5,5) reads back as type " + std::to_string(found.type) + " value " +
                                          std::to_string(found.dval));
             data->close();
             return std::string("P(5,5) = 4.25 confirmed and read back");
         }},
        {"run procedure",
         [](ClientState& state) {
             const SmartPtr<ProcedureReports> reports = state.activate(new ProcedureReports());
             RAPI::Status status;
             std::string name = "MainExecution";
             const SmartPtr<RAPI::IProcedure> procedure(state.session->getProcedure(name, status));
             requireOk(status);
             if (!procedure)
                 throw std::runtime_error("no procedure 'MainExecution'");
             procedure->initProcedure(reports.get(), status);
             requireOk(status);
             const int requestNr = 3;
             procedure->run(requestNr, {});
             const int result = reports->await(requestNr);
             procedure->close();
             return "MainExecution finished with result " + std::to_string(result);
         }},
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
    state.withdrawCallbacks();
    state.core->shutdown(false);
    std::cout << (exitCode == 0 ? "all steps succeeded" : "stopped at a failed step") << std::endl;
    return exitCode;
}
