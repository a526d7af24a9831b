#include "ZERB/ReusedSequence.h"

#include "Common/Lock.h"

namespace ZERB {

namespace reused {

std::size_t& keptOnThread()
{
    thread_local std::size_t bytes = 0;
    return bytes;
}

std::size_t heapBytes(const std::vector<std::string>& texts)
{
    // A string whose capacity is that of an empty one keeps its text inside the object.
    static const std::size_t inside = std::string().capacity();
    std::size_t bytes = texts.capacity() * sizeof(std::string);
    for (const std::string& text : texts)
        if (text.capacity() > inside)
            bytes += text.capacity() + 1;
    return bytes;
}

} // namespace reused

namespace {

struct ByteStore
{
    Common::LockImpl lock;
    std::vector<std::vector<unsigned char>> kept GUARDED_BY(lock);
    std::size_t bytes GUARDED_BY(lock) = 0; // their capacities
};

ByteStore& byteStore()
{
    // Never destroyed: a packet may be released on another thread while the process ends.
    static ByteStore* const store = new ByteStore;
    return *store;
}

} // namespace

ReusedBytes::~ReusedBytes()
{
    keep(m_values);
}

std::vector<unsigned char> ReusedBytes::take(std::size_t size)
{
    ByteStore& store = byteStore();
    Common::AutoLock hold(store.lock);
    auto best = store.kept.end();
    for (auto it = store.kept.begin(); it != store.kept.end(); ++it)
        if (it->capacity() >= size && (best == store.kept.end() || it->capacity() < best->capacity()))
            best = it;
    if (best == store.kept.end())
        return {};
    std::vector<unsigned char> taken;
    taken.swap(*best);
    store.kept.erase(best);
    store.bytes -= taken.capacity();
    return taken;
}

void ReusedBytes::keep(std::vector<unsigned char>& values)
{
    std::vector<unsigned char> released;
    released.swap(values);
    const std::size_t bytes = released.capacity();
    if (bytes < leastKeptBytes || bytes > keptBytes)
        return;
    ByteStore& store = byteStore();
    Common::AutoLock hold(store.lock);
    if (store.bytes + bytes > keptBytes)
        return;
    try
    {
        store.kept.push_back(std::move(released));
    }
    catch (const std::bad_alloc&)
    {
        return; // released as the function ends
    }
    store.bytes += bytes;
}

} // namespace ZERB
