// The reference-counted object base and the registry of metaclasses.
#include <libkern/c++/OSObject.h>
#include <IOKit/IOLib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, const OSMetaClass*>& registry() {
    static std::map<std::string, const OSMetaClass*> all;
    return all;
}
}  // namespace

OSMetaClass::OSMetaClass(const char* className, const OSMetaClass* const* superRef,
                         unsigned int classSize)
    : className_(className), superRef_(superRef), classSize_(classSize), instances_(0) {
    std::lock_guard<std::mutex> lock(registryMutex());
    if (!registry().emplace(className, this).second)
        IOLog("OSMetaClass: class %s is already registered\n", className);
}

OSMetaClass::~OSMetaClass() {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(className_);
    if (it != registry().end() && it->second == this)
        registry().erase(it);
}

unsigned int OSMetaClass::getInstanceCount() const {
    return static_cast<unsigned int>(__atomic_load_n(&instances_, __ATOMIC_SEQ_CST));
}

void OSMetaClass::instanceConstructed() const {
    __atomic_add_fetch(&instances_, 1, __ATOMIC_SEQ_CST);
}

void OSMetaClass::instanceDestructed() const {
    __atomic_sub_fetch(&instances_, 1, __ATOMIC_SEQ_CST);
}

const OSMetaClass* OSMetaClass::getMetaClassWithName(const char* name) {
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

OSObject* OSMetaClass::allocClassWithName(const char* name) {
    const OSMetaClass* meta = getMetaClassWithName(name);
    return meta ? meta->alloc() : nullptr;
}

OSMetaClassBase* OSMetaClassBase::safeMetaCast(const OSMetaClassBase* me,
                                               const OSMetaClass* toType) {
    return me && me->metaCast(toType) ? const_cast<OSMetaClassBase*>(me) : nullptr;
}

bool OSMetaClassBase::metaCast(const OSMetaClass* toType) const {
    for (const OSMetaClass* m = getMetaClass(); m; m = m->getSuperClass())
        if (m == toType)
            return true;
    return false;
}

static OSObject::MetaClass OSObject_gMetaClass;
const OSMetaClass* const OSObject::metaClass = &OSObject_gMetaClass;

OSObject::MetaClass::MetaClass() : OSMetaClass("OSObject", nullptr, sizeof(OSObject)) {}

OSObject* OSObject::MetaClass::alloc() const {
    return new OSObject;
}

OSObject::OSObject() : OSObject(&OSObject_gMetaClass) {}

OSObject::OSObject(const OSMetaClass* meta) : meta_(meta), retainCount_(1) {
    meta_->instanceConstructed();
}

OSObject::~OSObject() {
    meta_->instanceDestructed();
}

bool OSObject::init() {
    return true;
}

const OSMetaClass* OSObject::getMetaClass() const {
    return &OSObject_gMetaClass;
}

void OSObject::retain() const {
    __atomic_add_fetch(&retainCount_, 1, __ATOMIC_SEQ_CST);
}

void OSObject::release() const {
    int left = __atomic_sub_fetch(&retainCount_, 1, __ATOMIC_SEQ_CST);
    if (left == 0)
        const_cast<OSObject*>(this)->free();
    else if (left < 0) {
        IOLog("OSObject: %s released more often than retained\n", getMetaClass()->getClassName());
        std::abort();
    }
}

int OSObject::getRetainCount() const {
    return __atomic_load_n(&retainCount_, __ATOMIC_SEQ_CST);
}

void OSObject::free() {
    delete this;
}
