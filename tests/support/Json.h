#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brovanelle::test
{

// A parsed JSON value, enough for the lines the engine harness prints.
struct Json
{
    enum class Kind
    {
        null,
        boolean,
        number,
        string,
        array,
        object,
    };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    bool has(const std::string& key) const { return fields.count(key) != 0; }
    // A missing key reads as null.
    const Json& operator[](const std::string& key) const;
    const Json& operator[](std::size_t index) const { return items.at(index); }
    std::size_t size() const { return kind == Kind::array ? items.size() : fields.size(); }
    std::int64_t integer() const { return static_cast<std::int64_t>(number); }
};

std::optional<Json> parseJson(const std::string& text);
// The text as a JSON string literal, quotes included.
std::string jsonQuote(const std::string& text);

} // namespace brovanelle::test
