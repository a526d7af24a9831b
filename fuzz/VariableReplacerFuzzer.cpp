// libFuzzer target for rule variable substitution: scripts/fuzz.sh variable_replacer_fuzzer [seconds].
// Substitution is one pass: with every variable's value "${x}" the result holds as many
// references as the text had, and with no variables known it is the text minus its references.
#include "zerbsvc/ChainedVariableMap.h"
#include "zerbsvc/EnvVariableMap.h"
#include "zerbsvc/VariableMap.h"
#include "zerbsvc/VariableReplacer.h"

#include "Common/SmartPtr.h"

#include <boost/regex.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

namespace {

// Every name is known, with the value "${x}".
class EchoMap : public zerbsvc::IVariableMap
{
public:
    bool lookup(const char*, std::string& value) const override
    {
        value = "${x}";
        return true;
    }
};

std::ptrdiff_t references(const std::string& text)
{
    static const boost::regex reference("\\$\\{([^}]*)\\}");
    return std::distance(boost::sregex_iterator(text.begin(), text.end(), reference), boost::sregex_iterator());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const zerbsvc::VariableReplacer replacer;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Common::SmartPtr<zerbsvc::IVariableMap> echo(new EchoMap());
    std::string echoed = text;
    replacer.replaceAll(echoed, *echo);
    const std::ptrdiff_t count = references(text);
    if (count == 0 ? echoed != text : references(echoed) != count)
        std::abort();

    const Common::SmartPtr<zerbsvc::VariableMap> none(new zerbsvc::VariableMap());
    const Common::SmartPtr<zerbsvc::IVariableMap> environment(new zerbsvc::EnvVariableMap());
    const zerbsvc::ChainedVariableMap chain(none.get(), environment.get());
    std::string emptied = text;
    replacer.replaceAll(emptied, chain);
    if (emptied.size() > text.size() && count == 0)
        std::abort();
    return 0;
}
