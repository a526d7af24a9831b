// The gateway's configuration: where it listens, where its rules are, and the rule variables.
#pragma once

#include "Common/IRefCnt.h"

#include <string>
#include <vector>

namespace zerbsvc {

// Counted; made by IMainService::createDefaultConfig and shared between the program and the
// service, which reads it when it starts (initInstance). Not for concurrent use: configure it
// before the service starts.
class IConfig : public virtual Common::IRefCnt
{
public:
    // The list the object holds.
    virtual const std::vector<std::string>& getListenUris() const = 0;
    // Replaces the whole list.
    virtual void setListenUris(const std::vector<std::string>& uris) = 0;
    // Owned by the object; "" when none was set.
    virtual const char* getRuleFolder() const = 0;
    // REQUIRES: folder is not null.
    virtual void setRuleFolder(const char* folder) = 0;
    // A later value for the same name replaces the earlier one. REQUIRES: neither is null.
    virtual void setVariable(const char* name, const char* value) = 0;
    // The channel options every listen service starts with: an "ssl" or "wss" listener has no
    // certificate and key without them. Owned by the object; "" when none were set.
    virtual const char* getListenOptions() const = 0;
    // REQUIRES: options is not null.
    virtual void setListenOptions(const char* options) = 0;
    // Of the host starts in progress at once (getMaxStarts), how many the requests of one client
    // address hold; 16 by default, bounded by getMaxStarts. Behind a balancer every client has the
    // balancer's address.
    virtual int getMaxStartsPerAddress() const = 0;
    // REQUIRES: at least 1.
    virtual void setMaxStartsPerAddress(int starts) = 0;
    // How many host starts are in progress at once; 0, the default: two for each processor the
    // gateway may run on.
    virtual int getMaxStarts() const = 0;
    // REQUIRES: at least 0.
    virtual void setMaxStarts(int starts) = 0;
    // How many leading bits of an IPv6 client's address name one client address for the shares
    // of the starts and the waiting places (an IPv4 client is its address); 64 by default, as one
    // host commonly holds a whole /64.
    virtual int getIPv6PrefixLength() const = 0;
    // REQUIRES: 1 to 128.
    virtual void setIPv6PrefixLength(int bits) = 0;
    ~IConfig() override {}
};

} // namespace zerbsvc
