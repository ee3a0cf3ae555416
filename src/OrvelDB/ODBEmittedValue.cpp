#include "OrvelDB/ODBEmittedValue.h"

ODBEmittedValue::ODBEmittedValue(std::string key, nlohmann::json value)
    : row_(std::make_shared<const Row>(Row{std::move(key), std::move(value)})) {}

nlohmann::json ODBEmittedValue::dictionary() const {
    return nlohmann::json{{"key", key()}, {"value", value()}};
}

std::optional<ODBEmittedValue> ODBEmittedValue::emittedValueWithDictionary(
    const nlohmann::json& dictionary) {
    if (!dictionary.is_object()) return std::nullopt;
    auto key = dictionary.find("key");
    if (key == dictionary.end() || !key->is_string()) return std::nullopt;
    auto value = dictionary.find("value");
    return ODBEmittedValue(key->get<std::string>(),
                           value == dictionary.end() ? nlohmann::json() : *value);
}
