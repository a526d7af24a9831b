#pragma once

namespace Json {

// Makes and frees the texts held by values and member names. One process-wide
// object, reached through valueAllocator(), serves every thread: its operations
// keep no state.
class ValueAllocator
{
public:
    // A length meaning "up to the text's terminating NUL".
    static constexpr unsigned int unknown = 4294967295u;

    virtual ~ValueAllocator();

    // Returns a new NUL-terminated copy of the name; free it with releaseMemberName.
    virtual char* makeMemberName(const char* memberName) = 0;
    virtual void releaseMemberName(char* memberName) = 0;
    // Returns a new copy of length bytes (or of the whole text for unknown)
    // followed by a NUL; free it with releaseStringValue. Throws std::bad_alloc.
    virtual char* duplicateStringValue(const char* value, unsigned int length = unknown) = 0;
    virtual void releaseStringValue(char* value) = 0;
};

// The allocator of the process; it lives from load to unload and never changes.
ValueAllocator* valueAllocator();

} // namespace Json
