#pragma once
// How a handler keeps alive the object it works for (ARCHITECTURE.md, "Lifetime"): it holds it,
// as its own type, through the object's enable_shared_from_this. A connection thus lives exactly
// as long as some operation of it is pending, and ends by itself when the last one completes.
#include <memory>

namespace framework {

// `object`, shared, as its own type (the static type of the pointer: inside a member function,
// `hold(this)` is the object as that class). Throws std::bad_weak_ptr when no shared pointer owns
// it.
template <class T>
std::shared_ptr<T> hold(T* object) {
    return std::static_pointer_cast<T>(object->shared_from_this());
}

}  // namespace framework
