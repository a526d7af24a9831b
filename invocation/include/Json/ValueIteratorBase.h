#pragma once

#include "Json/ObjectValues.h"
#include "Json/Value.h"

#include <cstddef>
#include <iterator>

namespace Json {

// Walks the entries of an array or object in key order. A null iterator (the
// begin and end of every other type) stands at no entry. An iterator is
// invalidated when an element or member is added to or removed from its
// container; it belongs to the thread that owns the value.
class ValueIteratorBase
{
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using difference_type = std::ptrdiff_t;

    ValueIteratorBase() : current_(nullptr), isNull_(true) {}
    explicit ValueIteratorBase(Value::ObjectValues::Entry* current) : current_(current), isNull_(false) {}

    bool operator==(const ValueIteratorBase& other) const { return isEqual(other); }
    bool operator!=(const ValueIteratorBase& other) const { return !isEqual(other); }
    // this - other: the number of increments that take other to this; 0 between
    // two null iterators. REQUIRES: both walk the same container, other not after this.
    difference_type operator-(const ValueIteratorBase& other) const
    {
        return isNull_ || other.isNull_ ? 0 : current_ - other.current_;
    }

    // Array: an int value holding the index. Object: a string value holding the
    // name (pointing at a static name, else an owned copy).
    Value key() const;
    // Array: the index. Object: 4294967295.
    unsigned int index() const
    {
        const Value::CZString& key = current_->key;
        return key.c_str() ? 4294967295u : static_cast<unsigned int>(key.index());
    }
    // Object: the name. Array: an empty text.
    const char* memberName() const
    {
        const char* name = current_->key.c_str();
        return name ? name : "";
    }

protected:
    Value& deref() const { return current_->value; }
    void increment() { ++current_; }
    void decrement() { --current_; }
    bool isEqual(const ValueIteratorBase& other) const
    {
        return isNull_ || other.isNull_ ? isNull_ == other.isNull_ : current_ == other.current_;
    }

private:
    Value::ObjectValues::Entry* current_;
    bool isNull_;
};

} // namespace Json
