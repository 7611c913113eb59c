#include "de_zanvo_Utils.h"

#include <string.h>
#include <strings.h>

namespace {
size_t length_without_trailing_slashes(const char* text) {
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == '/')
        --len;
    return len;
}
}  // namespace

bool de_zanvo_Utils::copy_str(const char* src, char* dst, size_t dst_len) {
    if (!src || !dst || dst_len == 0)
        return false;
    size_t len = strlen(src);
    if (len > dst_len - 1)
        len = dst_len - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return true;
}

int de_zanvo_Utils::match_paths(const char* dir, const char* path) {
    if (!dir || !path)
        return -1;
    size_t dir_len = length_without_trailing_slashes(dir);
    size_t path_len = length_without_trailing_slashes(path);
    if (path_len < dir_len)
        return -1;
    return strncmp(dir, path, dir_len);
}

const char* de_zanvo_Utils::is_subdir(const char* path, const char* const* list) {
    if (!path || !list)
        return nullptr;
    for (const char* const* entry = list; *entry && strcasecmp(*entry, "EOF") != 0; ++entry)
        if (match_paths(*entry, path) == 0)
            return *entry;
    return nullptr;
}

int de_zanvo_Utils::int_as_str(int value, char* dst) {
    if (!dst)
        return -1;
    // Work on the magnitude as unsigned so that the smallest int has one too.
    unsigned int magnitude =
        value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    char* out = dst;
    if (value < 0)
        *out++ = '-';
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
    return 0;
}

int de_zanvo_Utils::str_as_int(const char* text) {
    if (!text)
        return 0;
    bool negative = *text == '-';
    const char* p = negative ? text + 1 : text;
    if (!*p)
        return 0;
    unsigned int value = 0;
    for (; *p; ++p) {
        if (!isNumericChar(*p))
            return 0;
        value = value * 10 + static_cast<unsigned int>(*p - '0');
    }
    return static_cast<int>(negative ? 0u - value : value);
}

int de_zanvo_Utils::str_reverse(const char* src, char* dst) {
    if (!src || !dst)
        return -1;
    size_t len = strlen(src);
    for (size_t i = 0; i < len; ++i)
        dst[i] = src[len - 1 - i];
    dst[len] = '\0';
    return 0;
}

bool de_zanvo_Utils::isNumericChar(char c) {
    return c >= '0' && c <= '9';
}

int my_paths_matcher(const void* element, const void* needle) {
    return de_zanvo_Utils::match_paths(static_cast<const char*>(element),
                                       static_cast<const char*>(needle));
}

int my_str_matcher(const void* element, const void* needle) {
    if (!element || !needle)
        return -1;
    return strcmp(static_cast<const char*>(element), static_cast<const char*>(needle));
}
