// Storage for module-wide objects that are never destroyed.
#pragma once

#include <new>
#include <utility>

namespace rmspi::platform {

// Holds a T that lives until the process ends or the module is unloaded and is never
// destroyed: a thread still running while static objects are torn down may use it. The
// object lives in static storage, not on the heap, so nothing is left allocated behind an
// unloaded module. Declare it at namespace scope; it is constructed during static
// initialisation and its own destructor does nothing.
template <typename T>
class NeverDestroyed {
public:
    template <typename... Arguments>
    explicit NeverDestroyed(Arguments&&... arguments) {
        new (storage_) T(std::forward<Arguments>(arguments)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

    // Makes the object anew in place, the old one abandoned without its destructor: a lock
    // that a thread which no longer exists held (in a child made by fork()) starts free.
    template <typename... Arguments>
    void recreate(Arguments&&... arguments) {
        new (storage_) T(std::forward<Arguments>(arguments)...);
    }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace rmspi::platform
