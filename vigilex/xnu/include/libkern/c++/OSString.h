// An immutable text object.
#pragma once

#include <libkern/c++/OSObject.h>

class OSString : public OSObject {
    OSDeclareDefaultStructors(OSString);

public:
    // A new text holding a copy of cString, with one reference; null for a null text.
    static OSString* withCString(const char* cString);
    const char* getCStringNoCopy() const;
    unsigned int getLength() const;
    bool isEqualTo(const char* cString) const;

protected:
    void free() override;

private:
    char* text_ = nullptr;
};
