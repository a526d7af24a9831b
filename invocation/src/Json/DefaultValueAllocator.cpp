/*
 * Makes and releases the NUL-terminated copies of names and texts, in blocks of BlockCache; names
 * take the same path as string values.
 */
#include "Json/DefaultValueAllocator.h"

#include "Json/BlockCache.h"
#include "Json/ObjectValues.h"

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
    // With an explicit length the bytes are copied as they are, so a NUL inside them is kept.
    size_t size = length == unknown ? std::strlen(value) : length;
    char* copy = static_cast<char*>(BlockCache::allocate(size + 1));
    std::memcpy(copy, value, size);
    copy[size] = '\0';
    return copy;
}

void DefaultValueAllocator::releaseStringValue(char* value)
{
    // While a tree is being destroyed this only queues the block, which goes back to the cache
    // when the outermost container has ended.
    Value::ObjectValues::releaseText(value);
}

} // namespace Json
