// Text helpers for program packages.
#pragma once

#include <string>

namespace ZANVO {

class ZVProgramInfo {
public:
    // Puts a backslash before every blank of the text, in place.
    static void escapeSpaces(std::string& text);
};

}  // namespace ZANVO
