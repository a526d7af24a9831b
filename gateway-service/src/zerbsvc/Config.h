// The one implementation of the gateway's configuration.
#pragma once

#include "zerbsvc/IConfig.h"

#include "Common/SmartPtr.h"

namespace zerbsvc {

class VariableMap;

class Config : public virtual IConfig
{
public:
    Config();
    // Defined in Config.cpp, where VariableMap is a complete type, which releasing m_variables may
    // need.
    ~Config() override;

    // A reference to the live list, not a copy: a later setListenUris changes what its holder sees
    // and invalidates iterators.
    const std::vector<std::string>& getListenUris() const override { return m_listenUris; }
    // Replaces the whole list, the constructor's default URI included.
    void setListenUris(const std::vector<std::string>& uris) override { m_listenUris = uris; }
    // The pointer may dangle after the next setRuleFolder; copy the text to keep it.
    const char* getRuleFolder() const override { return m_ruleFolder.c_str(); }
    // Must not be null, since a std::string cannot be assigned from a null pointer.
    void setRuleFolder(const char* folder) override { m_ruleFolder = folder; }
    void setVariable(const char* name, const char* value) override;
    const char* getListenOptions() const override { return m_listenOptions.c_str(); }
    void setListenOptions(const char* options) override { m_listenOptions = options; }
    int getMaxStartsPerAddress() const override { return m_maxStartsPerAddress; }
    void setMaxStartsPerAddress(int starts) override { m_maxStartsPerAddress = starts; }
    int getMaxStarts() const override { return m_maxStarts; }
    void setMaxStarts(int starts) override { m_maxStarts = starts; }
    int getIPv6PrefixLength() const override { return m_ipv6PrefixLength; }
    void setIPv6PrefixLength(int bits) override { m_ipv6PrefixLength = bits; }

    // Borrowed; lives as long as the configuration.
    VariableMap* getVariableMap() const { return m_variables.get(); }

private:
    std::vector<std::string> m_listenUris;
    std::string m_ruleFolder;
    std::string m_listenOptions;
    int m_maxStartsPerAddress = 16;
    int m_maxStarts = 0;
    int m_ipv6PrefixLength = 64;
    // Only the pointer is const: setVariable changes the map that holders of getVariableMap's
    // result see.
    const Common::SmartPtr<VariableMap> m_variables;
};

} // namespace zerbsvc
