// A dictionary from text keys to objects; it holds a reference on every value. Entries keep
// the order in which their keys were first set.
#pragma once

#include <libkern/c++/OSObject.h>

class OSDictionary : public OSObject {
    OSDeclareDefaultStructors(OSDictionary);

public:
    static OSDictionary* withCapacity(unsigned int capacity);
    bool setObject(const char* key, OSObject* value);
    OSObject* getObject(const char* key) const;
    void removeObject(const char* key);
    // Sets every entry of other here, replacing values under equal keys.
    bool merge(const OSDictionary* other);
    unsigned int getCount() const;
    // The key of entry index (in order), or null.
    const char* getKeyAt(unsigned int index) const;

protected:
    void free() override;

private:
    struct Entries;
    Entries* entries_ = nullptr;
};
