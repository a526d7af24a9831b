#pragma once

#include "Json/ValueAllocator.h"

namespace Json {

// Heap copies with a terminating NUL; releasing accepts a null pointer.
class DefaultValueAllocator : public ValueAllocator
{
public:
    constexpr DefaultValueAllocator() = default;

    char* makeMemberName(const char* memberName) override;
    void releaseMemberName(char* memberName) override;
    char* duplicateStringValue(const char* value, unsigned int length = unknown) override;
    void releaseStringValue(char* value) override;
};

} // namespace Json
