// The gateway service: one invocation core whose resolver follows the rule folder, listening on
// the configured URIs.
#pragma once

#include "runkel/IService.h"
#include "zerb_svc_export.h"

#include <string>
#include <utility>
#include <vector>

namespace zerbsvc {

class IConfig;

// Not counted: made by createService, run by the service runner (initInstance, then exitInstance
// when that returned true, on the runner's thread), destroyed by close.
class IMainService : public runkel::IService
{
public:
    // Destroys the object; it must not be used afterwards. A started service is stopped first
    // through exitInstance (the runner does that).
    virtual void close() = 0;
    // The local URIs of the listen services, in the order of the listen URIs, while the service
    // runs (initInstance returned true, exitInstance not yet called): a port the system picked
    // is shown as the one it picked. Empty otherwise. The runner's thread.
    virtual std::vector<std::string> getLocalUris() const = 0;

    // A new configuration with the defaults (listening on "tcp://127.0.0.1:7321/", no rule
    // folder, no variables), count 0: the caller takes the first reference.
    static ZERBSVC_EXPORT IConfig* createDefaultConfig();
    // A new service holding a reference to config when it came from createDefaultConfig; for null
    // or any other implementation it holds a new default configuration instead.
    static ZERBSVC_EXPORT IMainService* createService(IConfig* config);
    // Whether a file of the rule folder named fileName is read as a rule file, by its name alone
    // (the service reads those that are regular files): it ends in ".rule" and does not start with
    // "." (an editor's lock or backup file, which is passed over).
    // REQUIRES: fileName is not null.
    static ZERBSVC_EXPORT bool isRuleFileName(const char* fileName);
    // What the rule file at ruleFile starts and requires, when it holds a create-process rule:
    // its program (argument 0) and its "Requires", with config's variables (when it came from
    // createDefaultConfig) and the environment put in; "" for one not given or holding a value
    // only a request gives (its port, a named group). Logs and throws nothing: a file that cannot
    // be loaded gives nothing, and the service's start says why.
    // REQUIRES: ruleFile is not null.
    static ZERBSVC_EXPORT std::pair<std::string, std::string> startedFiles(const char* ruleFile, IConfig* config);
};

} // namespace zerbsvc
