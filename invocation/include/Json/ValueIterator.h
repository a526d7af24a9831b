/*
 * Adds the standard stepping operators to the base's entry pointer and gives writable access to
 * the value, not to the key, whose order the container depends on.
 */
#pragma once

#include "Json/ValueConstIterator.h"
#include "Json/ValueIteratorBase.h"

namespace Json {

// Iteration over the elements or members of a value that may change them (see
// ValueIteratorBase).
class ValueIterator : public ValueIteratorBase
{
public:
    using value_type = Value;
    using reference = Value&;
    using pointer = Value*;

    ValueIterator() = default;
    explicit ValueIterator(Value::ObjectValues::Entry* current) : ValueIteratorBase(current) {}

    ValueIterator& operator++()
    {
        increment();
        return *this;
    }
    ValueIterator operator++(int)
    {
        ValueIterator before(*this);
        increment();
        return before;
    }
    ValueIterator& operator--()
    {
        decrement();
        return *this;
    }
    ValueIterator operator--(int)
    {
        ValueIterator before(*this);
        decrement();
        return before;
    }

    // Const fixes only the iterator's position; the value stays writable. REQUIRES: the iterator
    // stands at an entry, not at end().
    reference operator*() const { return deref(); }
    pointer operator->() const { return &deref(); }
};

} // namespace Json
