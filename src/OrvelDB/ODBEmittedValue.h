// One row of a view: a string key and a JSON value, both fixed at creation.
// Copies share the same immutable row, so copying is cheap and a row can be
// handed to any thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class ODBEmittedValue {
  public:
    ODBEmittedValue(std::string key, nlohmann::json value);

    const std::string& key() const { return row_->key; }
    const nlohmann::json& value() const { return row_->value; }

    // {"key": key, "value": value}.
    nlohmann::json dictionary() const;

    // A row from its dictionary form; nothing when "key" is missing or not a
    // string (a missing "value" reads as null). The key and value are moved
    // out of the dictionary.
    static std::optional<ODBEmittedValue> emittedValueWithDictionary(nlohmann::json dictionary);

    // The same row object (not merely equal contents).
    bool isSameRow(const ODBEmittedValue& other) const { return row_ == other.row_; }

  private:
    struct Row {
        std::string key;
        nlohmann::json value;
    };
    std::shared_ptr<const Row> row_;
};
