#include "ZVProgramInfo.h"

namespace ZANVO {

void ZVProgramInfo::escapeSpaces(std::string& text) {
    for (std::size_t i = text.size(); i > 0; --i) {
        if (text[i - 1] == ' ') {
            text.insert(i - 1, 1, '\\');
        }
    }
}

}  // namespace ZANVO
