/*
 * Pairs an error code with its fixed text; each exception holds its own copy of the text, so the
 * pointer from what() lasts until that exception is destroyed or assigned to.
 */
#include "Pathwick/Exception.h"

namespace Pathwick {

const char* getErrorMessage(Exception::ErrorCode code)
{
    return code == Exception::ConversionError ? "error in utf8/unicode conversion" : "unknown error";
}

Exception::Exception(ErrorCode code) : m_message(getErrorMessage(code)), m_code(code) {}

Exception::Exception(const Exception& other) = default;

Exception& Exception::operator=(const Exception& other) = default;

Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    return m_message.c_str();
}

Exception::ErrorCode Exception::getErrorCode() const
{
    return m_code;
}

} // namespace Pathwick
