#include "Pathwick/UtfConverter.h"

#include "Pathwick/Exception.h"

namespace Pathwick {

void UtfConverter::ToUtf8(const wchar_t*, std::string&)
{
    throw Exception(Exception::UnknownError);
}

void UtfConverter::FromUtf8(const char*, std::wstring&)
{
    throw Exception(Exception::UnknownError);
}

} // namespace Pathwick
