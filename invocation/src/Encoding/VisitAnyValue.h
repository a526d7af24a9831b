// The one place of the encoding that turns an Any's type code into the C++ type of its value, so
// that the writer and the reader of Any values agree on every kind.
#pragma once

#include "ZERB/BasicAny.h"
#include "ZERB/TypeInfo.h"

#include <cstdint>
#include <type_traits>
#include <vector>

namespace ZERB {

namespace VisitAnyValueDetail {

// T as the Any gives it out: T& from a mutable Any, const T& from a const one.
template <class T, class Any>
using Held = std::conditional_t<std::is_const<Any>::value, const T&, T&>;

template <class T, class Any, class Visit>
void visitAs(Any& any, TypeInfo code, Visit& visit)
{
    if (code.container() == TypeInfo::Vector)
        visit(any_cast<Held<std::vector<T>, Any>>(any));
    else
        visit(any_cast<Held<T, Any>>(any));
}

} // namespace VisitAnyValueDetail

// Calls visit once with the value that any holds, as a reference of the value's own type (bool,
// std::uint8_t, std::int16_t, std::int32_t, std::int64_t, float, double, the Any's string type, a
// std::vector of one of these, or a std::vector of Anys), const for a const Any. An empty Any is
// not visited. Any is a ZERB::BasicAny, const or not.
template <class Any, class Visit>
void visitAnyValue(Any& any, Visit&& visit)
{
    using VisitAnyValueDetail::visitAs;
    using Mutable = std::remove_const_t<Any>;
    const TypeInfo code = any.type();
    switch (code.primitive())
    {
    case TypeInfo::AnyValue:
        if (code.container() == TypeInfo::Vector)
            visit(any_cast<VisitAnyValueDetail::Held<std::vector<Mutable>, Any>>(any));
        break;
    case TypeInfo::Bool:
        visitAs<bool>(any, code, visit);
        break;
    case TypeInfo::Byte:
        visitAs<std::uint8_t>(any, code, visit);
        break;
    case TypeInfo::Short:
        visitAs<std::int16_t>(any, code, visit);
        break;
    case TypeInfo::Int:
        visitAs<std::int32_t>(any, code, visit);
        break;
    case TypeInfo::Long:
        visitAs<std::int64_t>(any, code, visit);
        break;
    case TypeInfo::Float:
        visitAs<float>(any, code, visit);
        break;
    case TypeInfo::Double:
        visitAs<double>(any, code, visit);
        break;
    case TypeInfo::String:
        visitAs<typename Mutable::StringType>(any, code, visit);
        break;
    default: // an Any holds no invalid code
        break;
    }
}

} // namespace ZERB
