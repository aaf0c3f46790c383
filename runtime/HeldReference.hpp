#pragma once

#include <utility>

// One reference on a reference-counted object, released when the holder goes.
// Closures posted to an executor carry one, so that a task destroyed unrun
// (a stop, removeTasksWithTag, a refused submission) gives its reference back
// exactly as a task that ran does, and the object cannot vanish while a task
// about it is queued.
//
// Move-only.  `adopt` takes over a reference the caller already added;
// `hold` adds one.  T needs addRef() and release().
template <typename T>
class HeldReference
{
public:
    HeldReference() = default;

    static HeldReference adopt(T* object) { return HeldReference(object); }
    static HeldReference hold(T* object)
    {
        if (object != nullptr) {
            object->addRef();
        }
        return HeldReference(object);
    }

    HeldReference(HeldReference&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
    HeldReference& operator=(HeldReference&& other) noexcept
    {
        if (this != &other) {
            reset();
            _object = std::exchange(other._object, nullptr);
        }
        return *this;
    }
    HeldReference(const HeldReference&) = delete;
    HeldReference& operator=(const HeldReference&) = delete;

    ~HeldReference() { reset(); }

    T* get() const { return _object; }
    T* operator->() const { return _object; }
    explicit operator bool() const { return _object != nullptr; }

    // Releases the reference now (the object may be destroyed by it).
    void reset()
    {
        if (T* object = std::exchange(_object, nullptr)) {
            object->release();
        }
    }

private:
    explicit HeldReference(T* object) : _object(object) {}

    T* _object = nullptr;
};
