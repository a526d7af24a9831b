/*
 * Wraps one complete lookup per call behind a C interface: a resolver and its result are made,
 * read into a joined text and deleted again, so no state is kept between calls. Exceptions end in
 * resolve_proxy() as negative codes, which resolve_proxy_error_desc() turns back into text.
 */
#include "Pathwick/ResolveProxy.h"

#include "Pathwick/Exception.h"
#include "Pathwick/IProxy.h"
#include "Pathwick/IResolver.h"
#include "Pathwick/IResult.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string joinedDescriptions(const char* url)
{
    std::unique_ptr<Pathwick::IResolver> resolver(Pathwick::IResolver::createInstance());
    // Declared after the resolver and so deleted before it.
    std::unique_ptr<Pathwick::IResult> result(resolver->resolve(url));
    std::string text;
    for (size_t index = 0; index < result->proxyCount(); ++index)
    {
        if (index > 0)
            text += ';';
        text += result->proxy(index).desc();
    }
    return text;
}

} // namespace

int resolve_proxy(const char* url, int size, char* buffer)
{
    try
    {
        const std::string text = joinedDescriptions(url);
        // Counts the terminating zero: "a;b" needs 4, so size 4 returns 4 and size 5 copies.
        const int needed = static_cast<int>(text.size()) + 1;
        // The size must exceed the need; a null buffer is taken as one without room.
        if (buffer == nullptr || needed >= size)
            return needed;
        std::memcpy(buffer, text.c_str(), static_cast<size_t>(needed));
        return 0;
    }
    catch (const Pathwick::Exception& e)
    {
        return e.getErrorCode();
    }
    catch (...)
    {
        // The std::invalid_argument for a null url ends here too; -1 equals UnknownError.
        return -1;
    }
}

void resolve_proxy_error_desc(int code, int size, char* buffer)
{
    const char* text = code < 0    ? Pathwick::getErrorMessage(static_cast<Pathwick::Exception::ErrorCode>(code))
                       : code == 0 ? "no error"
                                   : "destination size to small";
    const int copied = std::min(static_cast<int>(std::strlen(text)) + 1, size);
    if (copied <= 0 || buffer == nullptr)
        return;
    std::memcpy(buffer, text, static_cast<size_t>(copied));
    // Ends a text that was cut: "no error" with size 5 copies "no er", and this leaves "no e".
    buffer[copied - 1] = '\0';
}
