// The root of the kernel's reference-counted C++ objects. An object starts with one reference;
// the last release calls free(), whose base version deletes the object.
#pragma once

#include <libkern/c++/OSMetaClass.h>

class OSObject : public OSMetaClassBase {
public:
    static const OSMetaClass* const metaClass;
    class MetaClass : public OSMetaClass {
    public:
        MetaClass();
        OSObject* alloc() const override;
    };

    OSObject();
    virtual bool init();
    const OSMetaClass* getMetaClass() const override;
    void retain() const override;
    void release() const override;
    int getRetainCount() const override;

protected:
    explicit OSObject(const OSMetaClass* meta);
    virtual ~OSObject();
    // Called by the last release; derived classes free their resources, then call the base.
    virtual void free();

private:
    const OSMetaClass* meta_;
    mutable int retainCount_;
};
