// One atom (box) of an MPEG-4 file: a container with children or a leaf
// with its payload. Built whole by `RVQTFileParser` and not changed
// afterwards; may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Raw bytes (the "image" format), told apart from UTF-8 text.
struct RVQTData {
    std::string bytes;
    bool operator==(const RVQTData&) const = default;
};

// A decoded metadata value: text, bytes, a list of numbers ("integers")
// or one number ("genre").
using RVQTValue = std::variant<std::string, RVQTData, std::vector<int>, int>;

class RVQTAtom {
  public:
    static std::shared_ptr<RVQTAtom> atomWithType(std::string type, uint64_t size);

    // The value of a metadata item: the payload of its first child (a data
    // atom) after 8 bytes of type indicator and locale, decoded as "text",
    // "image", "integers" or "genre". Nothing when it cannot be decoded.
    std::optional<RVQTValue> parsedAtomDataOfFormat(const std::string& format) const;

    std::string description() const;

    // The four type bytes read as ISO Latin-1, as UTF-8 ("\u00a9nam").
    const std::string& type() const { return type_; }
    // Size as stored, header included.
    uint64_t size() const { return size_; }
    // A leaf's payload; nothing for a container, and nothing for a leaf
    // whose payload the parser skipped (see RVQTFileParser).
    const std::optional<std::string>& data() const { return data_; }
    // A container's children in file order; nothing for a leaf.
    const std::optional<std::vector<std::shared_ptr<RVQTAtom>>>& subAtoms() const {
        return subAtoms_;
    }

    void setData(std::string data) { data_ = std::move(data); }
    void setSubAtoms(std::vector<std::shared_ptr<RVQTAtom>> atoms) { subAtoms_ = std::move(atoms); }

  private:
    RVQTAtom(std::string type, uint64_t size) : type_(std::move(type)), size_(size) {}

    std::string type_;
    uint64_t size_;
    std::optional<std::string> data_;
    std::optional<std::vector<std::shared_ptr<RVQTAtom>>> subAtoms_;
};
