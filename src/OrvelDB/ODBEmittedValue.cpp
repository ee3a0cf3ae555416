#include "OrvelDB/ODBEmittedValue.h"

#include <utility>

ODBEmittedValue::ODBEmittedValue(std::string key, nlohmann::json value)
    : row_(std::make_shared<const Row>(Row{std::move(key), std::move(value)})) {}

nlohmann::json ODBEmittedValue::dictionary() const {
    return nlohmann::json{{"key", key()}, {"value", value()}};
}

std::optional<ODBEmittedValue> ODBEmittedValue::emittedValueWithDictionary(
    nlohmann::json dictionary) {
    if (!dictionary.is_object()) return std::nullopt;
    auto key = dictionary.find("key");
    if (key == dictionary.end() || !key->is_string()) return std::nullopt;
    auto value = dictionary.find("value");
    return ODBEmittedValue(std::move(key->get_ref<std::string&>()),
                           value == dictionary.end() ? nlohmann::json() : std::move(*value));
}
