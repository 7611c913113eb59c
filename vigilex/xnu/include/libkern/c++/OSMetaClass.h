// Run-time class information of the kernel's C++ objects: every class derived from OSObject has
// one metaclass object, registered by class name while the code that defines it is loaded.
#pragma once

#include <libkern/OSTypes.h>

class OSObject;
class OSMetaClass;

class OSMetaClassBase {
public:
    virtual const OSMetaClass* getMetaClass() const = 0;
    virtual void retain() const = 0;
    virtual void release() const = 0;
    virtual int getRetainCount() const = 0;

    // me when it is an instance of toType or of a class derived from it, else null.
    static OSMetaClassBase* safeMetaCast(const OSMetaClassBase* me, const OSMetaClass* toType);
    bool metaCast(const OSMetaClass* toType) const;

protected:
    OSMetaClassBase() {}
    virtual ~OSMetaClassBase() {}

private:
    OSMetaClassBase(const OSMetaClassBase&) = delete;
    void operator=(const OSMetaClassBase&) = delete;
};

class OSMetaClass {
public:
    const char* getClassName() const { return className_; }
    const OSMetaClass* getSuperClass() const { return superRef_ ? *superRef_ : nullptr; }
    unsigned int getClassSize() const { return classSize_; }
    // Live instances of exactly this class.
    unsigned int getInstanceCount() const;
    // A new instance with one reference, not yet initialised; null for abstract classes.
    virtual OSObject* alloc() const = 0;

    // The registered metaclass of that name, or null.
    static const OSMetaClass* getMetaClassWithName(const char* name);
    static OSObject* allocClassWithName(const char* name);

    void instanceConstructed() const;
    void instanceDestructed() const;

protected:
    // superRef points at the superclass's metaclass pointer (null for the root class), so that
    // the order in which metaclasses of different units are constructed does not matter.
    OSMetaClass(const char* className, const OSMetaClass* const* superRef, unsigned int classSize);
    virtual ~OSMetaClass();

private:
    OSMetaClass(const OSMetaClass&) = delete;
    void operator=(const OSMetaClass&) = delete;

    const char* className_;
    const OSMetaClass* const* superRef_;
    unsigned int classSize_;
    mutable int instances_;
};

#define OSDeclareCommonStructors(className)           \
public:                                               \
    static const OSMetaClass* const metaClass;        \
    class MetaClass : public OSMetaClass {            \
    public:                                           \
        MetaClass();                                  \
        OSObject* alloc() const override;             \
    };                                                \
    friend class className::MetaClass;                \
    const OSMetaClass* getMetaClass() const override; \
                                                      \
protected:                                            \
    explicit className(const OSMetaClass* meta);      \
    virtual ~className();                             \
                                                      \
private:

#define OSDeclareDefaultStructors(className)                  \
    OSDeclareCommonStructors(className) public : className(); \
                                                              \
private:

#define OSDeclareAbstractStructors(className) \
    OSDeclareCommonStructors(className) private : className();

// The definitions both forms share; made is what the meta class's alloc() returns.
#define OSDefineCommonMetaClassAndStructors(className, superclassName, made)        \
    static className::MetaClass className##_gMetaClass;                             \
    const OSMetaClass* const className::metaClass = &className##_gMetaClass;        \
    className::MetaClass::MetaClass()                                               \
        : OSMetaClass(#className, &superclassName::metaClass, sizeof(className)) {} \
    OSObject* className::MetaClass::alloc() const {                                 \
        return made;                                                                \
    }                                                                               \
    const OSMetaClass* className::getMetaClass() const {                            \
        return &className##_gMetaClass;                                             \
    }                                                                               \
    className::className(const OSMetaClass* meta) : superclassName(meta) {}         \
    className::className() : superclassName(&className##_gMetaClass) {}             \
    className::~className() {}

#define OSDefineMetaClassAndStructors(className, superclassName) \
    OSDefineCommonMetaClassAndStructors(className, superclassName, new className)

#define OSDefineMetaClassAndAbstractStructors(className, superclassName) \
    OSDefineCommonMetaClassAndStructors(className, superclassName, nullptr)

// The object when it is of that class (or derived from it), else null.
#define OSDynamicCast(type, inst) ((type*)OSMetaClassBase::safeMetaCast((inst), type::metaClass))
#define OSTypeAlloc(type) ((type*)((type::metaClass)->alloc()))
#define OSTypeID(type) (type::metaClass)
#define OSSafeReleaseNULL(inst) \
    do {                        \
        if (inst)               \
            (inst)->release();  \
        (inst) = nullptr;       \
    } while (0)
