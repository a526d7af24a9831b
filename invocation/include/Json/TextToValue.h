// Reading the texts of single values, the same in every reader: the other half of ValueToString.h.
#pragma once

#include <string>

namespace Json {

// The code point's UTF-8 bytes appended to out (a surrogate half as the three bytes of its value).
void appendUtf8(std::string& out, unsigned int codePoint);
// The four hexadecimal digits of a "\u" escape at at, which moves past what it read (up to and
// including a byte that is no hexadecimal digit); false for fewer than four bytes before end, or a
// byte that is no digit.
bool decodeHexQuad(const char*& at, const char* end, unsigned int& value);
// The words the writers use for non-finite doubles ("inf", "nan", either with a minus); false for
// any other text.
bool decodeNonFinite(const char* begin, const char* end, double& value);
// What "%lf" gives, in the C locale, for a literal whose value lies beyond the range of a double:
// an infinity, zero or a subnormal.
double decodeOutOfRange(const char* begin, const char* end);

} // namespace Json
