// How the listener reports an infected file to the business-client daemon.
#pragma once

class IClientHandler {
public:
    virtual int send_vir_info(unsigned uid, const char* path, const char* reply) = 0;
    virtual ~IClientHandler() {}
};
