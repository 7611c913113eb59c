// The listener's two interfaces toward the kernel-control channel: the business-client daemon
// drives the scan handler; the listener reports refused files to the client handler.
#pragma once

#include "IClientHandler.h"
#include "IScanHandler.h"
