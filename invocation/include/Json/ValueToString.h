// The text of single values, the same in every writer.
#pragma once

#include <string>

namespace Json {

class Value;

// Decimal integers; "true" or "false".
std::string valueToString(unsigned char value);
std::string valueToString(short value);
std::string valueToString(int value);
std::string valueToString(long value);
std::string valueToString(bool value);
// A double as "%#.16g" writes it in the C locale when that text reads back as
// the same double, else as "%#.17g" does; then a trailing "." is removed and
// trailing zeros after the point are cut to one (0.1 gives 0.10, 100 gives
// 100.0, 1e15 gives 1000000000000000). Exponent forms and the words inf,
// -inf, nan and -nan are left as they are.
std::string valueToString(double value);
// A float widened to a double and written with 16 digits, which always read
// back as the float.
std::string valueToString(float value);
// The text between double quotes, with '"', '\\' and the bytes 0x01 to 0x1F
// escaped; a null pointer gives "\"\"".
std::string valueToQuotedString(const char* value);

// The appending forms the writers use: no temporary strings. The same texts as above.
void appendQuotedString(std::string& out, const char* value);
void appendValueText(std::string& out, unsigned char value);
void appendValueText(std::string& out, short value);
void appendValueText(std::string& out, int value);
void appendValueText(std::string& out, long value);
void appendValueText(std::string& out, bool value);
void appendValueText(std::string& out, double value);
void appendValueText(std::string& out, float value);
// The text of a scalar value: null, a number, a boolean or a string.
// REQUIRES: value is neither an array nor an object.
void appendScalarText(std::string& out, const Value& value);

} // namespace Json
