// The error type of the proxy resolution library's own failures.
#pragma once

#include "pathwick_export.h"

#include <cstdint>
#include <exception>
#include <string>

namespace Pathwick {

class PATHWICK_EXPORT Exception : public std::exception
{
public:
    enum ErrorCode : int32_t
    {
        UnknownError = -1,   // also: a text conversion this platform lacks
        ConversionError = -2 // a conversion between UTF-8 and wide text failed
    };

    // The message is the fixed text for code (getErrorMessage).
    explicit Exception(ErrorCode code);
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    ~Exception() override;

    const char* what() const noexcept override;
    ErrorCode getErrorCode() const;

private:
    std::string m_message;
    ErrorCode m_code;
};

// Library-internal (not exported): "error in utf8/unicode conversion" for ConversionError,
// "unknown error" for every other code. Never throws.
const char* getErrorMessage(Exception::ErrorCode code);

} // namespace Pathwick
