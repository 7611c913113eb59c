// String helpers of the extension, which has no C library of its own beyond the kernel's.
#pragma once

#include <stddef.h>

class de_zanvo_Utils {
public:
    // Copies at most dst_len - 1 bytes of src and terminates dst.
    static bool copy_str(const char* src, char* dst, size_t dst_len);
    // 0 when dir (trailing "/" ignored) is a byte prefix of path (trailing "/" ignored);
    // -1 for a null argument or a path shorter than the directory.
    static int match_paths(const char* dir, const char* path);
    // The first entry of list that match_paths finds to be a prefix of path, or null. The list
    // ends with an entry "EOF" (any case) or a null pointer.
    static const char* is_subdir(const char* path, const char* const* list);
    // Writes the signed decimal text of value; dst needs 12 bytes.
    static int int_as_str(int value, char* dst);
    // An optional "-" and decimal digits only; anything else gives 0.
    static int str_as_int(const char* text);
    static int str_reverse(const char* src, char* dst);
    static bool isNumericChar(char c);
};

// Comparison functions for de_zanvo_llist: 0 for a match.
int my_paths_matcher(const void* element, const void* needle);
int my_str_matcher(const void* element, const void* needle);
