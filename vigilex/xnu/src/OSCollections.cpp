#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSString.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

OSDefineMetaClassAndStructors(OSString, OSObject)

    OSString* OSString::withCString(const char* cString) {
    if (!cString)
        return nullptr;
    OSString* s = new OSString;
    s->text_ = strdup(cString);
    if (!s->text_) {
        s->release();
        return nullptr;
    }
    return s;
}

const char* OSString::getCStringNoCopy() const {
    return text_ ? text_ : "";
}

unsigned int OSString::getLength() const {
    return text_ ? std::strlen(text_) : 0;
}

bool OSString::isEqualTo(const char* cString) const {
    return cString && std::strcmp(getCStringNoCopy(), cString) == 0;
}

void OSString::free() {
    std::free(text_);
    text_ = nullptr;
    OSObject::free();
}

struct OSDictionary::Entries {
    std::vector<std::pair<std::string, OSObject*>> items;
};

OSDefineMetaClassAndStructors(OSDictionary, OSObject)

    OSDictionary* OSDictionary::withCapacity(unsigned int capacity) {
    OSDictionary* d = new OSDictionary;
    d->entries_ = new Entries;
    d->entries_->items.reserve(capacity);
    return d;
}

bool OSDictionary::setObject(const char* key, OSObject* value) {
    if (!key || !value || !entries_)
        return false;
    value->retain();
    for (auto& item : entries_->items) {
        if (item.first == key) {
            item.second->release();
            item.second = value;
            return true;
        }
    }
    entries_->items.emplace_back(key, value);
    return true;
}

OSObject* OSDictionary::getObject(const char* key) const {
    if (!key || !entries_)
        return nullptr;
    for (auto& item : entries_->items)
        if (item.first == key)
            return item.second;
    return nullptr;
}

void OSDictionary::removeObject(const char* key) {
    if (!key || !entries_)
        return;
    auto& items = entries_->items;
    for (auto it = items.begin(); it != items.end(); ++it) {
        if (it->first == key) {
            it->second->release();
            items.erase(it);
            return;
        }
    }
}

bool OSDictionary::merge(const OSDictionary* other) {
    if (!other || !other->entries_)
        return false;
    for (auto& item : other->entries_->items)
        setObject(item.first.c_str(), item.second);
    return true;
}

unsigned int OSDictionary::getCount() const {
    return entries_ ? entries_->items.size() : 0;
}

const char* OSDictionary::getKeyAt(unsigned int index) const {
    if (!entries_ || index >= entries_->items.size())
        return nullptr;
    return entries_->items[index].first.c_str();
}

void OSDictionary::free() {
    if (entries_) {
        for (auto& item : entries_->items)
            item.second->release();
        delete entries_;
        entries_ = nullptr;
    }
    OSObject::free();
}
