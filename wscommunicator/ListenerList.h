#pragma once
// A listener list that a report may walk while the listeners it calls add or
// remove listeners of the same object. Every listener registered when a
// report begins hears it exactly once, unless it is removed before its turn;
// a removed listener is never called after Remove returns; one added during
// a report first hears the next one. No copy is made per report (a value
// table reports once per entry).
//
// Not locked: the owner holds its (recursive) listener mutex around every
// call, so only the reporting thread itself can change the list mid-report.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace zk::wscommunicator {

template <typename T>
class CListenerList {
public:
    void Add(T* listener) { items.push_back(listener); }

    bool Contains(T* listener) const {
        return std::find(items.begin(), items.end(), listener) != items.end();
    }

    // Removes the first occurrence. During a report the slot is only cleared,
    // so that the walk's indexes stay valid; the list is compacted when the
    // outermost report ends.
    bool Remove(T* listener) {
        if (!listener) return false;
        auto it = std::find(items.begin(), items.end(), listener);
        if (it == items.end()) return false;
        if (depth > 0) {
            *it = nullptr;
            holes = true;
        } else {
            items.erase(it);
        }
        return true;
    }

    template <typename F>
    void ForEach(F&& call) {
        const size_t count = items.size();  // later additions wait for the next report
        xDepth guard(*this);
        for (size_t i = 0; i < count; ++i)
            if (T* listener = items[i]) call(listener);
    }

    size_t Size() const {
        return static_cast<size_t>(std::count_if(items.begin(), items.end(), [](T* l) { return l; }));
    }

private:
    struct xDepth {
        explicit xDepth(CListenerList& l) : list(l) { ++list.depth; }
        ~xDepth() {
            if (--list.depth == 0 && list.holes) {
                list.items.erase(std::remove(list.items.begin(), list.items.end(), nullptr),
                                 list.items.end());
                list.holes = false;
            }
        }
        xDepth(const xDepth&) = delete;
        xDepth& operator=(const xDepth&) = delete;
        CListenerList& list;
    };

    std::vector<T*> items;
    unsigned depth = 0;
    bool holes = false;
};

}  // namespace zk::wscommunicator
