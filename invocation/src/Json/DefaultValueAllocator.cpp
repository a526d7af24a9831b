#include "Json/DefaultValueAllocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace Json {

char* DefaultValueAllocator::makeMemberName(const char* memberName)
{
    return duplicateStringValue(memberName);
}

void DefaultValueAllocator::releaseMemberName(char* memberName)
{
    releaseStringValue(memberName);
}

char* DefaultValueAllocator::duplicateStringValue(const char* value, unsigned int length)
{
    size_t size = length == unknown ? std::strlen(value) : length;
    char* copy = static_cast<char*>(std::malloc(size + 1));
    if (!copy)
        throw std::bad_alloc();
    std::memcpy(copy, value, size);
    copy[size] = '\0';
    return copy;
}

void DefaultValueAllocator::releaseStringValue(char* value)
{
    std::free(value);
}

} // namespace Json
