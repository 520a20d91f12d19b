#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace sorvanti {

// A log of the newest `Capacity` entries, oldest first. Copies share the entries, so a
// checkpoint copies a log for the cost of a pointer; appending copies the (bounded) entries once.
template <typename T, std::size_t Capacity = 128>
class SharedEventLog {
public:
    static constexpr std::size_t capacity = Capacity;

    const std::vector<T>& entries() const {
        static const std::vector<T> none;
        return items_ ? *items_ : none;
    }
    std::size_t size() const { return items_ ? items_->size() : 0; }

    // Appends the entry; returns true when the oldest entry was dropped to make room.
    bool append(T entry) {
        const std::vector<T>& current = entries();
        const std::size_t from = current.size() >= Capacity ? current.size() - Capacity + 1 : 0;
        auto next = std::make_shared<std::vector<T>>();
        next->reserve(current.size() - from + 1);
        next->insert(next->end(), current.begin() + static_cast<std::ptrdiff_t>(from), current.end());
        next->push_back(std::move(entry));
        items_ = std::move(next);
        return from > 0;
    }

    friend bool operator==(const SharedEventLog& l, const SharedEventLog& r) {
        return l.items_ == r.items_ || l.entries() == r.entries();
    }

private:
    std::shared_ptr<const std::vector<T>> items_;
};

}  // namespace sorvanti
