/*
 * Wraps the shared base's unchecked pointer steps in the standard bidirectional operators and
 * hands out each entry's value as const, so reading code cannot alter the container.
 */
#pragma once

#include "Json/ValueIteratorBase.h"

namespace Json {

// Read-only iteration over the elements or members of a value (see ValueIteratorBase).
class ValueConstIterator : public ValueIteratorBase
{
public:
    using value_type = const Value;
    using reference = const Value&;
    using pointer = const Value*;

    ValueConstIterator() = default;
    explicit ValueConstIterator(Value::ObjectValues::Entry* current) : ValueIteratorBase(current) {}
    // Not explicit, so a ValueIterator converts to this class, keeping its position and null
    // state; nothing converts back.
    ValueConstIterator(const ValueIteratorBase& other) : ValueIteratorBase(other) {}

    ValueConstIterator& operator++()
    {
        increment();
        return *this;
    }
    ValueConstIterator operator++(int)
    {
        // The copy keeps the old position for the caller.
        ValueConstIterator before(*this);
        increment();
        return before;
    }
    ValueConstIterator& operator--()
    {
        decrement();
        return *this;
    }
    ValueConstIterator operator--(int)
    {
        ValueConstIterator before(*this);
        decrement();
        return before;
    }

    reference operator*() const { return deref(); }
    pointer operator->() const { return &deref(); }
};

} // namespace Json
