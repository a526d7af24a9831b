// libFuzzer target: arbitrary arguments for every method of every interface the model host serves
// (server, session, data, element space, procedure, iterator), called on the real servants of a
// session whose project is open on the in-memory engine's test project, read with the binary
// encoding as the dispatcher hands a received packet over. Each input gets a session and project
// of its own: the first bytes pick the servant, its identifier, the project's MaxTransmitSize and an
// iterator's block size, the next the method id; the rest is the call's body. The client's callback
// interfaces are served by clients, not by the host, and are not called here.
#include "FuzzSupport.h"
#include "SkeletonFuzzSupport.h"

#include "MockVelmo/VelmoInterface.h"
#include "q7rapilib/Server.h"
#include "q7rapilib/Session.h"

#include "RAPI/rapi.h"

#include "ZERB/IConfig.h"
#include "ZERB/ICore.h"

#include "Common/SmartPtr.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using Common::SmartPtr;

// The test project's identifiers, element spaces and procedures. InfiniteLoop is left out: it
// runs for a minute unless a client cancels it, which one call cannot.
const char* const kIdentifiers[] = {
    "S",         "P",         "ConstP",    "IntP",    "Large",      "Factor",   "SubS",
    "SubSub",    "T",         "subT",      "D",       "PT",         "Nineteen", "EpScalar",
    "StrScalar", "IntScalar", "SpStrings", "BoolPar", "BoolScalar", "ErrorSet", "ThisIsARootSetWithLongNames"};
const char* const kElementSpaces[] = {"S", "T", "ErrorSet", "ThisIsARootSetWithLongNames"};
const char* const kProcedures[] = {"MainInitialization", "MainExecution", "ProcWithArg"};

template <size_t N>
const char* pick(const char* const (&names)[N], uint8_t choice)
{
    return names[choice % N];
}

ZERB::ICore& core()
{
    static const SmartPtr<ZERB::ICore> instance = [] {
        const SmartPtr<ZERB::IConfig> config(ZERB::ICore::standardConfig());
        return SmartPtr<ZERB::ICore>(ZERB::ICore::createInstance(nullptr, config.get()));
    }();
    return *instance;
}

int word(fuzz::Input& input)
{
    const std::string bytes = input.bytes(4);
    uint32_t value = 0;
    std::memcpy(&value, bytes.data(), bytes.size());
    return static_cast<int>(value);
}

// A session of the self-tests' kind (no server, close time-out -1) with the test project open in
// an engine of its own; closed and released at the end of the input.
class OpenSession
{
public:
    explicit OpenSession(int maxTransmitSize)
        : m_Engine(new MockVelmo::VelmoInterface()), m_Session(new q7rapilib::Session(&core()))
    {
        RAPI::SessionOptions options;
        options.MaxTransmitSize = maxTransmitSize;
        RAPI::Status status;
        m_Session->openProject(m_Engine, options, status);
    }

    ~OpenSession()
    {
        m_Session->closeProject();
        m_Session->deactivate();
        m_Session = nullptr;
        // The engine refuses to go with a project open: a call may have left one it cannot close.
        try
        {
            delete m_Engine;
        }
        catch (...)
        {
        }
    }

    q7rapilib::Session& session() { return *m_Session; }

private:
    MockVelmo::VelmoInterface* m_Engine;
    SmartPtr<q7rapilib::Session> m_Session;
};

// The servant of kind (0 session, 1 data, 2 element space, 3 procedure, 4 iterator) an input
// calls; null when the session refused to make it.
SmartPtr<ZERB::ISkeletonObject> servantFor(uint8_t kind, uint8_t which, int blockSize, OpenSession& open)
{
    RAPI::Status status;
    q7rapilib::Session& session = open.session();
    switch (kind)
    {
    case 0:
        return SmartPtr<ZERB::ISkeletonObject>(&session);
    case 1:
    {
        std::string name = pick(kIdentifiers, which);
        int type = 1;
        return SmartPtr<ZERB::ISkeletonObject>(
            dynamic_cast<ZERB::ISkeletonObject*>(session.getData(name, type, status)));
    }
    case 2:
        return SmartPtr<ZERB::ISkeletonObject>(dynamic_cast<ZERB::ISkeletonObject*>(
            session.getElementSpace(pick(kElementSpaces, which), nullptr, status)));
    case 3:
    {
        std::string name = pick(kProcedures, which);
        return SmartPtr<ZERB::ISkeletonObject>(
            dynamic_cast<ZERB::ISkeletonObject*>(session.getProcedure(name, status)));
    }
    default:
    {
        std::string name = pick(kIdentifiers, which);
        int type = 1;
        const SmartPtr<RAPI::IData> data(session.getData(name, type, status));
        if (!data)
            return nullptr;
        int version = 0;
        return SmartPtr<ZERB::ISkeletonObject>(
            dynamic_cast<ZERB::ISkeletonObject*>(data->openIterator(nullptr, blockSize, version, status)));
    }
    }
}

// The server, active in the core for the length of one call.
void callServer(int method, const std::string& body)
{
    const SmartPtr<q7rapilib::Server> server(new q7rapilib::Server("Server", -1));
    server->onActivateServices(&core());
    fuzz::callSkeleton(*server, method, reinterpret_cast<const uint8_t*>(body.data()), body.size());
    server->onDeactivateServices(&core());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const uint8_t kind = input.byte();
    const uint8_t which = input.byte();
    const int method = input.byte() % 32;
    const int maxTransmitSize = word(input);
    const int blockSize = word(input);
    if (kind % 6 == 5)
    {
        callServer(method, input.rest());
        return 0;
    }
    OpenSession open(maxTransmitSize);
    const SmartPtr<ZERB::ISkeletonObject> servant = servantFor(kind % 6, which, blockSize, open);
    if (servant)
    {
        const std::string body = input.rest();
        fuzz::callSkeleton(*servant, method, reinterpret_cast<const uint8_t*>(body.data()), body.size());
    }
    return 0;
}
