#pragma once

#include <string>
#include <vector>

// Compares dotted version texts part by part ("1.2.10" is above "1.2.3").
class VersionCompare {
public:
    // Appends one number per "."-separated part; an empty part, or one that is not a number,
    // counts as 0 ("1,000" reads as 1000). The empty text gives no parts.
    static void ParseStringIntoNumber(std::string version, std::vector<int>& parts);

    // a's part minus b's part at the first position where they differ, 0 when every part both
    // have is equal (so "1.2" and "1.2.1" compare equal).
    static int CompareVersion(const std::string& a, const std::string& b);
};
