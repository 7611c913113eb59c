// The user-process side of kernel controls, for tests and for the host process: connect to a
// control by name as a process, set and get options, send, and read what the control queued.
#pragma once

#include <sys/kern_control.h>
#include <sys/types.h>

#include <cstddef>

namespace xnu {

struct KctlClient;

enum class KctlSocketType { Stream, Datagram };

// Receive space of a connection whose control registered none.
constexpr size_t kKctlDefaultRecvSpace = 8192;

// Connects to the control registered under name as the process pid with user id uid.
// ENOENT: no such control; EPERM: privileged control and uid is not 0; EPROTOTYPE: socket type
// does not match the control's; otherwise the control's connect result.
errno_t kctlConnect(const char* name, KctlSocketType type, pid_t pid, uid_t uid, KctlClient** out);
uint32_t kctlUnit(const KctlClient* client);
errno_t kctlSetOpt(KctlClient* client, int opt, const void* data, size_t len);
// *len: in the buffer size, out the option's length.
errno_t kctlGetOpt(KctlClient* client, int opt, void* data, size_t* len);
errno_t kctlSend(KctlClient* client, const void* data, size_t len);
// Reads queued bytes (a stream reads across records, a datagram reads one record); waits at
// most timeoutMs (negative: forever). Returns the count, 0 once the control is gone, -1 on
// a time-out.
long kctlRecv(KctlClient* client, void* buf, size_t size, int timeoutMs);
size_t kctlQueuedBytes(KctlClient* client);
// The receive space of the connection, like the receive buffer size of a socket.
void kctlSetRecvSpace(KctlClient* client, size_t bytes);
// Closes the connection (the control's disconnect callback runs) and frees the client.
void kctlDisconnect(KctlClient* client);

// True while a control is registered under name.
bool kctlIsRegistered(const char* name);

}  // namespace xnu
