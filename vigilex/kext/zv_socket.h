// A kernel stream socket for one request: every message is framed with a four-byte big-endian
// length, and every send and receive is bounded by a time-out.
#pragma once

#include <sys/kpi_socket.h>

enum { kUnixPathMax = 95 };

class zv_socket {
public:
    zv_socket();
    ~zv_socket();

    // errno of creating or connecting; -1 for a null path. The path is cut to kUnixPathMax.
    int connect_unix_sock(const char* path);
    // Sends one frame: 0, the errno of a failing send, or -1 when the frame did not go out whole.
    int write(const char* data, int len);
    // Receives one frame into buffer (terminated when there is room); *count: bytes kept, with
    // trailing CR and LF dropped. 0 or the errno of a failing receive.
    int readln(char* buffer, int size, int* count);
    // The process at the other end of the connection, its pid version and the user it runs
    // as: 0 or an errno (ESRCH when that process has ended).
    int peer(pid_t* pid, int* version, uid_t* uid);
    // SO_SNDTIMEO or SO_RCVTIMEO from the time-out; -1 for any other option.
    int set_timeout(int option);
    void close();

private:
    zv_socket(const zv_socket&) = delete;
    zv_socket& operator=(const zv_socket&) = delete;

    int m_timeout_us;
    socket_t m_socket;
};
