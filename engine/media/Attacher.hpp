#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

// Something an Attacher can own: deleted through this base.
class Attachable
{
public:
    virtual ~Attachable() = default;
};

// A mutex and a list of objects it owns, for components that let others hang
// state on them for their lifetime.
//
// Thread safety: every operation takes the mutex.  getAttached hands out a
// copy of the list; the objects stay owned here.
class Attacher
{
public:
    Attacher() = default;
    virtual ~Attacher() { detachAll(); }

    Attacher(const Attacher&) = delete;
    Attacher& operator=(const Attacher&) = delete;

    // Takes ownership and appends the object, unless it is listed already
    // (or null).
    virtual void attach(Attachable* object)
    {
        std::lock_guard<std::mutex> hold(_attachedLock);
        if (object != nullptr && std::find(_attached.begin(), _attached.end(), object) == _attached.end()) {
            _attached.push_back(object);
        }
    }

    // Deletes a listed object and removes it from the list; an object not
    // listed is left alone.
    virtual void detach(Attachable* object)
    {
        std::lock_guard<std::mutex> hold(_attachedLock);
        const auto found = std::find(_attached.begin(), _attached.end(), object);
        if (found != _attached.end()) {
            _attached.erase(found);
            delete object;
        }
    }

    // Deletes every listed object and empties the list.
    virtual void detachAll()
    {
        std::lock_guard<std::mutex> hold(_attachedLock);
        for (Attachable* object : _attached) {
            delete object;
        }
        _attached.clear();
    }

    virtual std::vector<Attachable*> getAttached()
    {
        std::lock_guard<std::mutex> hold(_attachedLock);
        return _attached;
    }

private:
    std::mutex _attachedLock;
    std::vector<Attachable*> _attached;  // owned
};
