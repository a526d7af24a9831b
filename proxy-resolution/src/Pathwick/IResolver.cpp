/*
 * Builds a resolver in two steps: createPlatformResolver() picks the lookup, then createInstance()
 * hands it to a new Resolver, which takes it over.
 */
#include "Pathwick/IResolver.h"

#include "Pathwick/PlatformResolver.h"
#include "Pathwick/Resolver.h"

#include <memory>

#ifdef VELMO_UNIT_TESTS
#include <atomic>
#endif

namespace Pathwick {

namespace {

#ifdef VELMO_UNIT_TESTS
std::atomic<IResolver::LookupFunction> g_lookupForTesting{nullptr};

// Stands in for the platform so that tests of the layers above can name proxies of their own.
class LookupForTesting : public virtual IPlatformResolver
{
public:
    explicit LookupForTesting(IResolver::LookupFunction lookup) : m_lookup(lookup) {}

    void resolve(const char* url, std::vector<std::string>& descriptions) override { m_lookup(url, descriptions); }

private:
    IResolver::LookupFunction m_lookup;
};
#endif

IPlatformResolver* createPlatformResolver()
{
#ifdef VELMO_UNIT_TESTS
    // Loaded once into a local, so the pointer tested is the pointer used even when another thread
    // stores a new one in between.
    if (IResolver::LookupFunction lookup = g_lookupForTesting.load())
        return new LookupForTesting(lookup);
#endif
    return new PlatformResolver();
}

} // namespace

IResolver* IResolver::createInstance()
{
    // Held here while the Resolver is made, so that a throwing allocation frees the lookup;
    // released only afterwards, or it would be deleted twice.
    std::unique_ptr<IPlatformResolver> platform(createPlatformResolver());
    IResolver* resolver = new Resolver(platform.get());
    platform.release();
    return resolver;
}

#ifdef VELMO_UNIT_TESTS
void IResolver::setLookupForTesting(LookupFunction lookup)
{
    g_lookupForTesting.store(lookup);
}
#endif

} // namespace Pathwick
