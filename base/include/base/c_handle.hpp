// Ownership of an object from a C library, released with that library's own free function:
// `CHandle<X509, X509_free>`.
#pragma once

#include <memory>

namespace tarvenix {

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace tarvenix
