#include "VersionCompare.h"

#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <cstdint>

void VersionCompare::ParseStringIntoNumber(std::string version, std::vector<int>& parts) {
    try {
        const Poco::StringTokenizer tokens(version, ".");
        for (const std::string& token : tokens) {
            int value = 0;
            if (!token.empty())
                Poco::NumberParser::tryParse(token, value, ',');
            parts.push_back(value);
        }
    } catch (...) {
    }
}

int VersionCompare::CompareVersion(const std::string& a, const std::string& b) {
    std::vector<int> first;
    std::vector<int> second;
    ParseStringIntoNumber(a, first);
    ParseStringIntoNumber(b, second);
    for (std::size_t i = 0; i < first.size() && i < second.size(); ++i) {
        if (first[i] != second[i]) {
            // Wraps like a 32-bit subtraction instead of overflowing.
            return static_cast<int>(static_cast<std::uint32_t>(first[i]) -
                                    static_cast<std::uint32_t>(second[i]));
        }
    }
    return 0;
}
