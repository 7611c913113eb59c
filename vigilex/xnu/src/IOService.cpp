#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>
#include <xnu/IOKitControl.h>

#include <algorithm>
#include <mutex>
#include <vector>

struct IOService::State {
    mutable std::recursive_mutex mtx;
    OSDictionary* properties = nullptr;
    IOService* provider = nullptr;
    std::vector<IOService*> clients;
    IOService* openClient = nullptr;
    bool inactive = false;
    bool registered = false;
};

#define super OSObject
OSDefineMetaClassAndStructors(IOService, OSObject)

    bool IOService::init(OSDictionary* dictionary) {
    if (!super::init())
        return false;
    m_state = new State;
    m_state->properties = OSDictionary::withCapacity(8);
    if (dictionary)
        m_state->properties->merge(dictionary);
    return true;
}

void IOService::free() {
    if (m_state) {
        if (m_state->properties)
            m_state->properties->release();
        delete m_state;
        m_state = nullptr;
    }
    super::free();
}

IOService* IOService::probe(IOService*, SInt32*) {
    return this;
}

bool IOService::start(IOService*) {
    return true;
}

void IOService::stop(IOService*) {}

void IOService::registerService(IOOptionBits) {
    std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
    m_state->registered = true;
}

bool IOService::isRegistered() const {
    std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
    return m_state->registered;
}

bool IOService::open(IOService* forClient, IOOptionBits, void*) {
    if (!forClient)
        return false;
    std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
    if (m_state->inactive)
        return false;
    if (m_state->openClient && m_state->openClient != forClient)
        return false;
    m_state->openClient = forClient;
    return true;
}

void IOService::close(IOService* forClient, IOOptionBits) {
    std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
    if (m_state->openClient == forClient)
        m_state->openClient = nullptr;
}

bool IOService::isOpen(const IOService* forClient) const {
    std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
    if (!forClient)
        return m_state->openClient != nullptr;
    return m_state->openClient == forClient;
}

IOReturn IOService::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                  OSDictionary* properties, IOUserClient** handler) {
    if (!handler)
        return kIOReturnBadArgument;
    *handler = nullptr;
    // A subclass may create its client itself.
    if (newUserClient(owningTask, securityID, type, handler) == kIOReturnSuccess)
        return kIOReturnSuccess;
    OSString* className = OSDynamicCast(OSString, getProperty("IOUserClientClass"));
    if (!className)
        return kIOReturnUnsupported;
    OSObject* object = OSMetaClass::allocClassWithName(className->getCStringNoCopy());
    IOUserClient* client = OSDynamicCast(IOUserClient, object);
    if (!client) {
        if (object)
            object->release();
        return kIOReturnUnsupported;
    }
    if (!client->initWithTask(owningTask, securityID, type, properties)) {
        client->release();
        return kIOReturnNotPrivileged;
    }
    if (!client->attach(this)) {
        client->release();
        return kIOReturnUnsupported;
    }
    if (!client->start(this)) {
        client->detach(this);
        client->release();
        return kIOReturnUnsupported;
    }
    *handler = client;
    return kIOReturnSuccess;
}

IOReturn IOService::newUserClient(task_t, void*, UInt32, IOUserClient**) {
    return kIOReturnUnsupported;
}

bool IOService::attach(IOService* provider) {
    if (!provider || provider == this)
        return false;
    {
        std::lock_guard<std::recursive_mutex> lock(provider->m_state->mtx);
        if (provider->m_state->inactive)
            return false;
        provider->m_state->clients.push_back(this);
    }
    retain();  // the registry's reference
    std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
    m_state->provider = provider;
    return true;
}

void IOService::detach(IOService* provider) {
    if (!provider)
        return;
    bool found = false;
    {
        std::lock_guard<std::recursive_mutex> lock(provider->m_state->mtx);
        auto& list = provider->m_state->clients;
        auto it = std::find(list.begin(), list.end(), this);
        if (it != list.end()) {
            list.erase(it);
            found = true;
        }
        // A client that goes away cannot keep its provider open.
        if (provider->m_state->openClient == this)
            provider->m_state->openClient = nullptr;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
        if (m_state->provider == provider)
            m_state->provider = nullptr;
    }
    if (found)
        release();
}

IOService* IOService::getProvider() const {
    std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
    return m_state->provider;
}

bool IOService::terminate(IOOptionBits options) {
    std::vector<IOService*> clients;
    IOService* provider = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
        if (m_state->inactive)
            return false;
        m_state->inactive = true;
        clients = m_state->clients;
        provider = m_state->provider;
    }
    retain();  // stays alive through its own stop and detach
    for (IOService* client : clients) {
        client->retain();
        client->terminate(options);
        client->release();
    }
    stop(provider);
    if (provider)
        detach(provider);
    release();
    return true;
}

bool IOService::isInactive() const {
    std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
    return m_state->inactive;
}

bool IOService::setProperty(const char* key, const char* value) {
    OSString* text = OSString::withCString(value);
    if (!text)
        return false;
    bool ok = setProperty(key, text);
    text->release();
    return ok;
}

bool IOService::setProperty(const char* key, OSObject* value) {
    std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
    return m_state->properties->setObject(key, value);
}

OSObject* IOService::getProperty(const char* key) const {
    std::lock_guard<std::recursive_mutex> lock(m_state->mtx);
    return m_state->properties->getObject(key);
}

OSDictionary* IOService::getPropertyTable() const {
    return m_state->properties;
}
