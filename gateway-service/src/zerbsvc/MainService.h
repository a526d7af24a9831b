// The one implementation of the gateway service.
#pragma once

#include "zerbsvc/IMainService.h"
#include "zerbsvc/StartTiming.h"

#include "Common/SmartPtr.h"

#include <string>
#include <vector>

namespace ZERB {
class IConfig;
class IConnectionService;
class ICore;
} // namespace ZERB

namespace zerbsvc {

class Config;
class ResourceResolver;

// initInstance and exitInstance run on the runner's thread; no lock of its own. The core's
// handshake thread reaches only the resolver, which guards its rules itself.
class MainService : public IMainService
{
public:
    // The service's own factory (createService) gives the default timing to the starts of its
    // create-process rules, the standard configuration (null) to its core and a new resolver of
    // its own (null) at each start; tests may give a longer probe window, a core whose clients
    // have longer to be handed on ("ConnectTimeout"), and a resolver of their own, which loads
    // the rules at each start. coreConfig and resolver are held, and coreConfig is not changed:
    // the configuration's starts and the prefix of an IPv6 client go to a standard core
    // configuration only.
    explicit MainService(Config* config, const StartTiming& timing = StartTiming(), ZERB::IConfig* coreConfig = nullptr,
                         ResourceResolver* resolver = nullptr);
    ~MainService() override;

    // Loads the rules, creates the core and starts a listen service per URI, in order, logging
    // INFO "listening on '<local URI>'" for each. False, with an ERROR line and nothing left
    // serving (no listen service, core shut down), when the rules cannot be loaded, the core
    // cannot be made or a listen service cannot start; the line of a listen URI that did not
    // start also names an earlier one of this gateway that listens on its port. The control is not
    // used.
    bool initInstance(runkel::IServiceControl* control) override;
    // Closes the listen services, stops the core's handshake thread (which answers every request
    // it holds, the one it is matching on the rules once that is decided), drops the rules, then
    // shuts the core down.
    void exitInstance() override;
    void reportError(const wchar_t* message) override;
    void close() override;
    std::vector<std::string> getLocalUris() const override;

    const char* getName() const;
    const char* getDesc() const;
    // Closes every held listen service, in start order, and empties the list.
    void stopListenServices();

private:
    // Why the listen URI uri, of the list uris, may not have started: "; " and the listen URI of
    // this gateway (started before it) that already listens on its port, else "".
    std::string overlappingListener(const std::string& uri, const std::vector<std::string>& uris) const;

    const Common::SmartPtr<Config> m_config;
    const StartTiming m_timing;
    const Common::SmartPtr<ZERB::IConfig> m_coreConfig;       // null: a standard one per start
    const Common::SmartPtr<ResourceResolver> m_givenResolver; // null: a new one per start
    Common::SmartPtr<ResourceResolver> m_resolver;
    Common::SmartPtr<ZERB::ICore> m_core;
    std::vector<Common::SmartPtr<ZERB::IConnectionService>> m_listenServices;
};

} // namespace zerbsvc
