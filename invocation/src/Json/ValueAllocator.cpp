#include "Json/ValueAllocator.h"

#include "Json/DefaultValueAllocator.h"

namespace Json {

ValueAllocator::~ValueAllocator() = default;

namespace {

// Constant-initialised and never destroyed: values built during static
// initialisation, and static values destroyed at exit, still find it.
union AllocatorStorage
{
    constexpr AllocatorStorage() : allocator() {}
    ~AllocatorStorage() {}

    DefaultValueAllocator allocator;
};

AllocatorStorage storage;

} // namespace

ValueAllocator* valueAllocator()
{
    return &storage.allocator;
}

} // namespace Json
