// Counted references to objects derived from Common::IRefCnt.
#pragma once

#include <cstddef>
#include <type_traits>

namespace Common {

// Holds one reference to a const pointee (or none). T is any type with the const addRef and
// releaseRef of Common::IRefCnt. Copying adds a reference, destruction releases it. Assignment
// references the new pointee before it releases the old one, so assigning a pointer to itself, or
// a pointer whose only owner is the old pointee, is safe.
//
// One smart pointer object is not meant for concurrent use; different smart pointers to the same
// pointee may be copied and destroyed on different threads at once.
template <class T>
class SmartPtrToConst
{
public:
    SmartPtrToConst() : m_ptr(nullptr) {}
    SmartPtrToConst(const T* ptr) : m_ptr(ptr) { addRefTo(ptr); }
    SmartPtrToConst(const SmartPtrToConst& other) : SmartPtrToConst(other.m_ptr) {}
    template <class U, class = std::enable_if_t<std::is_convertible<const U*, const T*>::value>>
    SmartPtrToConst(const SmartPtrToConst<U>& other) : SmartPtrToConst(other.get())
    {
    }
    virtual ~SmartPtrToConst() { releaseRefTo(m_ptr); }

    SmartPtrToConst& operator=(const SmartPtrToConst& other)
    {
        reset(other.m_ptr);
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible<const U*, const T*>::value>>
    SmartPtrToConst& operator=(const SmartPtrToConst<U>& other)
    {
        reset(other.get());
        return *this;
    }
    SmartPtrToConst& operator=(const T* ptr)
    {
        reset(ptr);
        return *this;
    }

    const T* get() const { return m_ptr; }
    const T* getRef() const { return m_ptr; }
    const T* operator->() const { return m_ptr; }
    const T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

protected:
    // The new pointee gains its reference first and is stored before the old one is released:
    // releasing may delete the old pointee, and with it whatever else referred to the new one.
    void reset(const T* ptr)
    {
        addRefTo(ptr);
        const T* old = m_ptr;
        m_ptr = ptr;
        releaseRefTo(old);
    }

private:
    static void addRefTo(const T* ptr)
    {
        if (ptr)
            ptr->addRef();
    }
    static void releaseRefTo(const T* ptr)
    {
        if (ptr)
            ptr->releaseRef();
    }

    const T* m_ptr;
};

// A SmartPtrToConst with non-const access. The implicit conversion to T* lets a SmartPtr<Derived>
// pass where a Base* (or const Base*) is expected; the raw pointer borrows the reference the smart
// pointer holds. (Only this class converts implicitly: a second conversion, to const T*, in the
// base would make every conversion to a const pointer ambiguous.)
template <class T>
class SmartPtr : public SmartPtrToConst<T>
{
public:
    SmartPtr() {}
    SmartPtr(T* ptr) : SmartPtrToConst<T>(ptr) {}
    SmartPtr(const SmartPtr& other) : SmartPtrToConst<T>(other) {}
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    SmartPtr(const SmartPtr<U>& other) : SmartPtrToConst<T>(other.get())
    {
    }

    SmartPtr& operator=(const SmartPtr& other)
    {
        this->reset(other.get());
        return *this;
    }
    template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    SmartPtr& operator=(const SmartPtr<U>& other)
    {
        this->reset(other.get());
        return *this;
    }
    SmartPtr& operator=(T* ptr)
    {
        this->reset(ptr);
        return *this;
    }

    // The pointee was non-const when this pointer took it: only T* ever reaches a SmartPtr<T>.
    T* get() const { return const_cast<T*>(SmartPtrToConst<T>::get()); }
    T* getRef() const { return get(); }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    operator T*() const { return get(); }
};

template <class T, class U>
bool operator==(const SmartPtrToConst<T>& a, const SmartPtrToConst<U>& b)
{
    return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const SmartPtrToConst<T>& a, const SmartPtrToConst<U>& b)
{
    return a.get() != b.get();
}
template <class T, class U>
bool operator==(const SmartPtrToConst<T>& a, U* b)
{
    return a.get() == b;
}
template <class T, class U>
bool operator!=(const SmartPtrToConst<T>& a, U* b)
{
    return a.get() != b;
}
template <class T, class U>
bool operator==(U* a, const SmartPtrToConst<T>& b)
{
    return a == b.get();
}
template <class T, class U>
bool operator!=(U* a, const SmartPtrToConst<T>& b)
{
    return a != b.get();
}
template <class T>
bool operator==(const SmartPtrToConst<T>& a, std::nullptr_t)
{
    return a.get() == nullptr;
}
template <class T>
bool operator!=(const SmartPtrToConst<T>& a, std::nullptr_t)
{
    return a.get() != nullptr;
}
template <class T>
bool operator==(std::nullptr_t, const SmartPtrToConst<T>& b)
{
    return b.get() == nullptr;
}
template <class T>
bool operator!=(std::nullptr_t, const SmartPtrToConst<T>& b)
{
    return b.get() != nullptr;
}

} // namespace Common
