#include <xnu/IOKitControl.h>

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/SAX/InputSource.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

struct xnu_task {
    pid_t pid;
    uid_t uid;
    std::atomic<int> refs{1};
};

namespace xnu {

task_t taskCreate(pid_t pid, uid_t uid) {
    auto* task = new xnu_task;
    task->pid = pid;
    task->uid = uid;
    return task;
}

void taskRelease(task_t task) {
    if (task && --task->refs == 0)
        delete task;
}

pid_t taskPid(task_t task) {
    return task ? task->pid : 0;
}
uid_t taskUid(task_t task) {
    return task ? task->uid : static_cast<uid_t>(-1);
}

namespace {

std::mutex g_resourcesMtx;
IOService* g_resources = nullptr;

// The provider of drivers that match on resources rather than on hardware.
IOService* resourcesService() {
    std::lock_guard<std::mutex> lock(g_resourcesMtx);
    if (!g_resources) {
        g_resources = new IOService;
        g_resources->init();
        g_resources->setProperty("IOClass", "IOResources");
        g_resources->registerService();
    }
    return g_resources;
}

using Poco::XML::Element;
using Poco::XML::Node;

Element* nextElement(Node* node) {
    for (; node; node = node->nextSibling())
        if (node->nodeType() == Node::ELEMENT_NODE)
            return static_cast<Element*>(node);
    return nullptr;
}

OSObject* plistValue(Element* value);

OSDictionary* plistDictionary(Element* dict) {
    OSDictionary* result = OSDictionary::withCapacity(8);
    for (Element* key = nextElement(dict->firstChild()); key;
         key = nextElement(key->nextSibling())) {
        Element* value = nextElement(key->nextSibling());
        if (key->nodeName() != "key" || !value)
            break;
        OSObject* object = plistValue(value);
        if (object) {
            result->setObject(key->innerText().c_str(), object);
            object->release();
        }
        key = value;
    }
    return result;
}

// Texts, numbers and booleans become texts; dictionaries stay dictionaries.
OSObject* plistValue(Element* value) {
    const std::string& kind = value->nodeName();
    if (kind == "dict")
        return plistDictionary(value);
    if (kind == "string" || kind == "integer")
        return OSString::withCString(value->innerText().c_str());
    if (kind == "true" || kind == "false")
        return OSString::withCString(kind.c_str());
    return nullptr;
}

}  // namespace

OSDictionary* loadPersonality(const char* infoPlistPath, const char* personalityName) {
    try {
        std::ifstream in(infoPlistPath);
        if (!in)
            return nullptr;
        Poco::XML::InputSource source(in);
        Poco::XML::DOMParser parser;
        parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, false);
        parser.setFeature(Poco::XML::DOMParser::FEATURE_FILTER_WHITESPACE, true);
        Poco::AutoPtr<Poco::XML::Document> doc = parser.parse(&source);
        Element* root = nextElement(doc->documentElement()->firstChild());
        if (!root || root->nodeName() != "dict")
            return nullptr;
        OSDictionary* top = plistDictionary(root);
        OSDictionary* all = OSDynamicCast(OSDictionary, top->getObject("IOKitPersonalities"));
        OSDictionary* found = nullptr;
        if (all) {
            found = personalityName ? OSDynamicCast(OSDictionary, all->getObject(personalityName))
                                    : OSDynamicCast(OSDictionary, all->getObject(all->getKeyAt(0)));
        }
        if (found)
            found->retain();
        top->release();
        return found;
    } catch (const Poco::Exception&) {
        return nullptr;
    }
}

IOService* driverStart(OSDictionary* personality) {
    if (!personality)
        return nullptr;
    OSString* className = OSDynamicCast(OSString, personality->getObject("IOClass"));
    if (!className)
        return nullptr;
    OSObject* object = OSMetaClass::allocClassWithName(className->getCStringNoCopy());
    IOService* driver = OSDynamicCast(IOService, object);
    if (!driver) {
        if (object)
            object->release();
        return nullptr;
    }
    IOService* provider = resourcesService();
    if (!driver->init(personality)) {
        driver->release();
        return nullptr;
    }
    if (!driver->attach(provider)) {
        driver->release();
        return nullptr;
    }
    SInt32 score = 0;
    if (!driver->probe(provider, &score) || !driver->start(provider)) {
        // A driver that fails to start is detached without stop, as the kernel does.
        driver->detach(provider);
        driver->release();
        return nullptr;
    }
    return driver;
}

void driverStop(IOService* driver) {
    if (!driver)
        return;
    driver->terminate();
    driver->release();
}

struct UserClientConnection {
    IOUserClient* client;
    task_t task;
};

IOReturn serviceOpen(IOService* service, task_t task, uint32_t type,
                     UserClientConnection** connection) {
    if (!service || !task || !connection)
        return kIOReturnBadArgument;
    *connection = nullptr;
    if (service->isInactive())
        return kIOReturnNotAttached;
    IOUserClient* client = nullptr;
    IOReturn result = service->newUserClient(task, task, type, nullptr, &client);
    if (result != kIOReturnSuccess)
        return result;
    if (!client)
        return kIOReturnError;
    task->refs++;
    *connection = new UserClientConnection{client, task};
    return kIOReturnSuccess;
}

IOReturn connectCallMethod(UserClientConnection* connection, uint32_t selector,
                           const uint64_t* input, uint32_t inputCount, const void* inputStruct,
                           size_t inputStructSize, uint64_t* output, uint32_t* outputCount,
                           void* outputStruct, size_t* outputStructSize) {
    if (!connection)
        return kIOReturnBadArgument;
    IOExternalMethodArguments args{};
    args.version = 2;
    args.selector = selector;
    args.scalarInput = input;
    args.scalarInputCount = input ? inputCount : 0;
    args.structureInput = inputStruct;
    args.structureInputSize = inputStruct ? static_cast<uint32_t>(inputStructSize) : 0;
    args.scalarOutput = output;
    args.scalarOutputCount = outputCount ? *outputCount : 0;
    args.structureOutput = outputStruct;
    args.structureOutputSize = outputStructSize ? static_cast<uint32_t>(*outputStructSize) : 0;
    IOReturn result = connection->client->externalMethod(selector, &args);
    if (outputCount)
        *outputCount = args.scalarOutputCount;
    if (outputStructSize)
        *outputStructSize = args.structureOutputSize;
    return result;
}

namespace {
void freeConnection(UserClientConnection* connection) {
    connection->client->release();
    taskRelease(connection->task);
    delete connection;
}
}  // namespace

IOReturn serviceClose(UserClientConnection* connection) {
    if (!connection)
        return kIOReturnBadArgument;
    IOUserClient* client = connection->client;
    IOReturn result = kIOReturnNotReady;
    if (!client->m_closed) {
        client->m_closed = true;
        result = client->clientClose();
    }
    freeConnection(connection);
    return result;
}

IOReturn connectionDied(UserClientConnection* connection) {
    if (!connection)
        return kIOReturnBadArgument;
    IOReturn result = connection->client->clientDied();
    freeConnection(connection);
    return result;
}

IOUserClient* connectionClient(UserClientConnection* connection) {
    return connection ? connection->client : nullptr;
}

}  // namespace xnu
