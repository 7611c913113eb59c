#include "PocoPipeSystemCall.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace ZANVO {

namespace {

const int kBlockSize = 8192;

// A child that stops reading its input must not take us down with SIGPIPE: the signal is
// held back for this thread while we write, and a pending one is consumed afterwards.
class SigPipeGuard {
public:
    SigPipeGuard() {
        sigemptyset(&_pipeSet);
        sigaddset(&_pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &_pipeSet, &_previous);
    }
    ~SigPipeGuard() {
        if (_raised) {
            const timespec noWait = {0, 0};
            while (sigtimedwait(&_pipeSet, nullptr, &noWait) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    }
    void raised() { _raised = true; }

private:
    sigset_t _pipeSet;
    sigset_t _previous;
    bool _raised = false;
};

void closeRead(Poco::Pipe& pipe, int& fd) {
    pipe.close(Poco::Pipe::CLOSE_READ);
    fd = -1;
}

}  // namespace

namespace PipeDetail {

namespace {

TChildResult Run(const TCommand& command, const std::string& input, bool inheritInput) {
    TChildResult result;
    if (command.empty())
        return result;

    Poco::Pipe inPipe;
    Poco::Pipe outPipe;
    Poco::Pipe errPipe;
    Poco::Process::Args args(command.begin() + 1, command.end());
    Poco::ProcessHandle handle = Poco::Process::launch(
        command.front(), args, inheritInput ? nullptr : &inPipe, &outPipe, &errPipe);

    int inFd = inPipe.writeHandle();
    int outFd = outPipe.readHandle();
    int errFd = errPipe.readHandle();
    std::size_t written = 0;
    if (inheritInput || input.empty()) {
        inPipe.close(Poco::Pipe::CLOSE_WRITE);
        inFd = -1;
    } else {
        fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);
    }

    {
        SigPipeGuard guard;
        char buffer[kBlockSize];
        while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
            pollfd fds[3];
            nfds_t count = 0;
            if (inFd >= 0)
                fds[count++] = {inFd, POLLOUT, 0};
            if (outFd >= 0)
                fds[count++] = {outFd, POLLIN, 0};
            if (errFd >= 0)
                fds[count++] = {errFd, POLLIN, 0};
            if (poll(fds, count, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0)
                    continue;
                const int fd = fds[i].fd;
                if (fd == inFd) {
                    const ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
                    if (n > 0)
                        written += static_cast<std::size_t>(n);
                    else if (n < 0 && (errno == EAGAIN || errno == EINTR))
                        continue;
                    else if (n < 0 && errno == EPIPE)
                        guard.raised();
                    if (n <= 0 || written == input.size()) {
                        inPipe.close(Poco::Pipe::CLOSE_WRITE);
                        inFd = -1;
                    }
                    continue;
                }
                const ssize_t n = ::read(fd, buffer, sizeof(buffer));
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (n <= 0) {
                    if (fd == outFd)
                        closeRead(outPipe, outFd);
                    else
                        closeRead(errPipe, errFd);
                } else if (fd == outFd) {
                    result.output.append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
    }
    // Whatever is left open must not keep the child waiting.
    inPipe.close(Poco::Pipe::CLOSE_BOTH);
    outPipe.close(Poco::Pipe::CLOSE_BOTH);
    errPipe.close(Poco::Pipe::CLOSE_BOTH);
    result.status = handle.wait();
    return result;
}

}  // namespace

TChildResult RunCollecting(const TCommand& command, const std::string& input) {
    return Run(command, input, false);
}

TChildResult RunInheritingInput(const TCommand& command) {
    return Run(command, std::string(), true);
}

}  // namespace PipeDetail

std::string PocoPipeCall(const TCommandList& commands) {
    try {
        // The first command reads an input that ends at once; each later one reads the whole
        // output of the one before, which has ended by then.
        std::string carried;
        for (const TCommand& command : commands) {
            PipeDetail::TChildResult child = PipeDetail::RunCollecting(command, carried);
            if (child.status != 0)
                return std::string();
            carried.swap(child.output);
        }
        return carried;
    } catch (...) {
        return std::string();
    }
}

std::string StdStringFromStream(Poco::PipeInputStream& stream) {
    std::string text;
    char buffer[kBlockSize];
    while (stream.read(buffer, sizeof(buffer)) || stream.gcount() > 0)
        text.append(buffer, static_cast<std::size_t>(stream.gcount()));
    return text;
}

}  // namespace ZANVO
