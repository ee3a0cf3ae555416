// A hash map from strings to values for large tables looked up in bulk (the
// in-memory view's rows by document): the entries stand in one array and a
// lookup probes a second, small array of 8-byte slots, so that a miss costs
// about one cache line and an insertion allocates nothing but the key's
// text when it is long. Linear probing, at most half the slots in use.
//
// Entries move: a pointer or reference to a value holds only until the next
// insertion or erasure. Iteration visits the entries in no particular order.
// Not thread-safe; the owner guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

template <class Value>
class ODBFlatStringMap {
  public:
    struct Entry {
        std::string key;
        Value value;
        uint32_t hash;
    };

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }

    // The key's entry, or nullptr.
    Entry* find(std::string_view key) {
        if (slots_.empty()) return nullptr;
        const uint32_t hash = hashOf(key);
        for (size_t i = hash & mask(); slots_[i].index != 0; i = (i + 1) & mask()) {
            if (slots_[i].hash == hash) {
                Entry& entry = entries_[slots_[i].index - 1];
                if (entry.key == key) return &entry;
            }
        }
        return nullptr;
    }

    // The key's entry, made with a value-initialized value when absent;
    // true when made.
    std::pair<Entry*, bool> tryEmplace(std::string_view key) {
        if (2 * (entries_.size() + 1) > slots_.size()) grow();
        const uint32_t hash = hashOf(key);
        size_t i = hash & mask();
        for (; slots_[i].index != 0; i = (i + 1) & mask()) {
            if (slots_[i].hash == hash) {
                Entry& entry = entries_[slots_[i].index - 1];
                if (entry.key == key) return {&entry, false};
            }
        }
        entries_.push_back(Entry{std::string(key), Value(), hash});
        slots_[i] = Slot{static_cast<uint32_t>(entries_.size()), hash};
        return {&entries_.back(), true};
    }

    // Erases an entry answered by find or tryEmplace (since the last change).
    void erase(Entry* entry) {
        const size_t index = static_cast<size_t>(entry - entries_.data());
        eraseSlot(slotOf(index));
        const size_t last = entries_.size() - 1;
        if (index != last) {
            slots_[slotOf(last)].index = static_cast<uint32_t>(index + 1);
            entries_[index] = std::move(entries_[last]);
        }
        entries_.pop_back();
    }

  private:
    struct Slot {
        uint32_t index;  // entry index + 1; 0: empty
        uint32_t hash;
    };

    static uint32_t hashOf(std::string_view key) {
        return static_cast<uint32_t>(std::hash<std::string_view>{}(key));
    }
    size_t mask() const { return slots_.size() - 1; }

    size_t slotOf(size_t index) const {
        size_t i = entries_[index].hash & mask();
        while (slots_[i].index != index + 1) i = (i + 1) & mask();
        return i;
    }

    // Backward-shift deletion: later slots of the same run move up into the
    // hole whenever their home slot allows it, so no tombstones are needed.
    void eraseSlot(size_t hole) {
        for (size_t j = (hole + 1) & mask(); slots_[j].index != 0; j = (j + 1) & mask()) {
            const size_t home = slots_[j].hash & mask();
            if (((j - home) & mask()) >= ((j - hole) & mask())) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = Slot{0, 0};
    }

    void grow() {
        if (slots_.size() > (size_t{1} << 31)) throw std::length_error("ODBFlatStringMap is full");
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{0, 0});
        for (const Slot& slot : old) {
            if (slot.index == 0) continue;
            size_t i = slot.hash & mask();
            while (slots_[i].index != 0) i = (i + 1) & mask();
            slots_[i] = slot;
        }
        entries_.reserve(slots_.size() / 2);
    }

    std::vector<Entry> entries_;
    std::vector<Slot> slots_;  // a power of two in size, or empty
};
