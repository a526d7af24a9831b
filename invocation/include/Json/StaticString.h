#pragma once

namespace Json {

// A text that outlives every value using it (a literal, as a rule). A string
// value or member name made from it points at the text instead of copying it.
class StaticString
{
public:
    explicit constexpr StaticString(const char* text) : text_(text) {}

    constexpr operator const char*() const { return text_; }
    constexpr const char* c_str() const { return text_; }

private:
    const char* text_;
};

} // namespace Json
