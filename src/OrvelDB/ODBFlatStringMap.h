// A hash map from strings to values for large tables looked up in bulk (the
// in-memory view's rows by key and by document): the entries stand in
// chunks of 1,024 that never move (the first one grows up to that size),
// and a lookup probes a separate array of 8-byte slots (linear probing, at
// most half of them in use), so that a miss costs about one cache line and
// an insertion allocates nothing but the key's text when it is long.
//
// An entry is known by its index, which stays the same until the entry is
// erased (an erased entry's place is reused); references to entries hold
// only until the next insertion. Not thread-safe; the owner guards it.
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
    using Index = uint32_t;
    static constexpr Index kNone = UINT32_MAX;

    struct Entry {
        std::string key;
        Value value{};
        uint32_t hash = 0;
        bool used = false;  // false: a free place
    };

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    Entry& operator[](Index index) { return chunks_[index >> kChunkBits][index & kChunkMask]; }
    const Entry& operator[](Index index) const {
        return chunks_[index >> kChunkBits][index & kChunkMask];
    }

    // Calls `visit(entry)` for each entry, in no particular order.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (const auto& chunk : chunks_) {
            for (const Entry& entry : chunk) {
                if (entry.used) visit(entry);
            }
        }
    }

    // The key's index, or kNone.
    Index find(std::string_view key) const {
        if (slots_.empty()) return kNone;
        const uint32_t hash = hashOf(key);
        for (size_t i = hash & mask(); slots_[i].place != 0; i = (i + 1) & mask()) {
            if (slots_[i].hash == hash && (*this)[slots_[i].place - 1].key == key) {
                return slots_[i].place - 1;
            }
        }
        return kNone;
    }

    // The key's index, the entry made with a value-initialized value when
    // absent; true when made.
    std::pair<Index, bool> tryEmplace(std::string_view key) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        const uint32_t hash = hashOf(key);
        size_t i = hash & mask();
        for (; slots_[i].place != 0; i = (i + 1) & mask()) {
            if (slots_[i].hash == hash && (*this)[slots_[i].place - 1].key == key) {
                return {slots_[i].place - 1, false};
            }
        }
        Index index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            if (chunks_.empty() || chunks_.back().size() == kChunkSize) {
                chunks_.emplace_back();
                if (chunks_.size() > 1) chunks_.back().reserve(kChunkSize);
            }
            index =
                static_cast<Index>(((chunks_.size() - 1) << kChunkBits) + chunks_.back().size());
            chunks_.back().emplace_back();
        }
        Entry& entry = (*this)[index];
        entry.key.assign(key);
        entry.hash = hash;
        entry.used = true;
        slots_[i] = Slot{index + 1, hash};
        ++size_;
        return {index, true};
    }

    // Erases an entry; its value goes at once.
    void erase(Index index) {
        Entry& entry = (*this)[index];
        size_t slot = entry.hash & mask();
        while (slots_[slot].place != index + 1) slot = (slot + 1) & mask();
        eraseSlot(slot);
        entry = Entry{};
        --size_;
        if (size_ == 0) {
            chunks_.clear();
            free_.clear();
        } else {
            free_.push_back(index);
        }
    }

  private:
    struct Slot {
        uint32_t place;  // entry index + 1; 0: empty
        uint32_t hash;
    };

    static uint32_t hashOf(std::string_view key) {
        return static_cast<uint32_t>(std::hash<std::string_view>{}(key));
    }
    size_t mask() const { return slots_.size() - 1; }

    // Backward-shift deletion: later slots of the same run move up into the
    // hole whenever their home slot allows it, so no tombstones are needed.
    void eraseSlot(size_t hole) {
        for (size_t j = (hole + 1) & mask(); slots_[j].place != 0; j = (j + 1) & mask()) {
            const size_t home = slots_[j].hash & mask();
            if (((j - home) & mask()) >= ((j - hole) & mask())) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = Slot{0, 0};
    }

    void grow() {
        if (slots_.size() >= (size_t{1} << 31)) throw std::length_error("ODBFlatStringMap is full");
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{0, 0});
        for (const Slot& slot : old) {
            if (slot.place == 0) continue;
            size_t i = slot.hash & mask();
            while (slots_[i].place != 0) i = (i + 1) & mask();
            slots_[i] = slot;
        }
    }

    static constexpr unsigned kChunkBits = 10;
    static constexpr size_t kChunkSize = size_t{1} << kChunkBits;
    static constexpr size_t kChunkMask = kChunkSize - 1;

    // Every chunk but the first is reserved at its full size; the first
    // grows like any vector up to it.
    std::vector<std::vector<Entry>> chunks_;
    std::vector<Index> free_;  // free places
    std::vector<Slot> slots_;  // a power of two in size, or empty
    size_t size_ = 0;
};
