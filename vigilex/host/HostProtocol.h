// The host process's local sockets: the kernel control and the user client of the extension,
// offered to user processes. Every message is a frame: a 32-bit length in host byte order,
// then that many bytes; a request begins with its 32-bit operation code.
#pragma once

#include <cstdint>
#include <string>

namespace vigilex {

// Default places of the two sockets; the host takes others as start-up settings.
constexpr const char* kDefaultKernelControlSocket = "/var/run/vigilex-kctl.sock";
constexpr const char* kDefaultUserClientSocket = "/var/run/vigilex-userclient.sock";

// Largest frame either side accepts.
constexpr uint32_t kMaxFrame = 64 * 1024;

enum class KctlOp : uint32_t {
    Connect = 1,  // control name -> errno
    SetOpt = 2,   // u32 option, value bytes -> errno
    GetOpt = 3,   // u32 option, u32 buffer size -> errno, value bytes
    Recv = 4,     // u32 buffer size, i32 time-out in ms -> errno (EAGAIN: time-out), bytes
    Send = 5,     // bytes -> errno
};

enum class UcOp : uint32_t {
    Open = 1,   // u32 type -> IOReturn
    Call = 2,   // u32 selector, u32 scalar count, scalars (u64), u32 struct size, struct bytes,
                // u32 scalar output count, u32 struct output size
                // -> IOReturn, u32 scalar count, scalars, u32 struct size, struct bytes
    Close = 3,  // -> IOReturn
};

// Blocking frame transfer on a stream socket; false on a closed or failed socket.
bool writeFrame(int fd, const std::string& payload);
bool readFrame(int fd, std::string* payload);

// Waits until fd has one of events (the ones it has: *revents); false once wakeFd is readable
// (the host stops) or waiting failed.
bool waitUnlessWoken(int fd, short events, int wakeFd, short* revents);

// Little helpers to build and take apart payloads.
void putU32(std::string* out, uint32_t v);
void putU64(std::string* out, uint64_t v);
bool takeU32(const std::string& in, size_t* pos, uint32_t* v);
bool takeU64(const std::string& in, size_t* pos, uint64_t* v);
bool takeBytes(const std::string& in, size_t* pos, size_t n, std::string* out);

}  // namespace vigilex
