#pragma once

#include <cctype>
#include <string>

namespace brovanelle::test
{

// A test case's description as a GoogleTest parameter name: every character but letters and digits
// becomes '_'.
inline std::string caseName(const std::string& description)
{
    std::string name = description;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

} // namespace brovanelle::test
