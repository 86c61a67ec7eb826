// The few system calls of the benchmark that differ between platforms: plain
// blocking loopback sockets for the sink and the raw clients, child
// processes, and the process's own memory. benchsys_posix.cpp and
// benchsys_win32.cpp implement them; the build picks one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolveav::bench::sys {

// Once per process before any other call: starts Winsock, or makes a send to
// a closed connection fail with an error instead of raising SIGPIPE.
bool Startup();

using Handle = intptr_t;
inline constexpr Handle kNone = -1;

// A blocking socket that closes itself when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(Handle handle) : handle_(handle) {}
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = kNone;
        }
        return *this;
    }
    bool valid() const { return handle_ != kNone; }
    Handle handle() const { return handle_; }
    void Close();

private:
    Handle handle_ = kNone;
};

// A listener on 127.0.0.1 and a port of the system's choosing.
Socket ListenLoopback(uint16_t& port);
Socket Accept(const Socket& listener);
// Connects to 127.0.0.1:port without a name lookup; TCP_NODELAY is set, as
// the plug-in sets it.
Socket ConnectLoopback(uint16_t port);

struct Piece {
    const void* data;
    size_t size;
};
// Sends every byte of the pieces in order with gathered writes (writev or
// WSASend of up to 1024 pieces each); false when the connection breaks.
bool SendGathered(const Socket& socket, const Piece* pieces, size_t count);
// Reads what is there, waiting for at least one byte; 0 at the peer's end,
// negative on an error.
long Receive(const Socket& socket, void* buffer, size_t size);
void ShutdownSend(const Socket& socket);

// A child process, killed when the object goes while it still runs.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts program with args in workingDirectory (this process's when
    // empty); its standard output and error go to outputFile, or stay this
    // process's when it is empty.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::string& workingDirectory = "", const std::string& outputFile = "");
    // Waits at most ms for the child to end; its exit code, or -1 when it
    // still runs (or none was started).
    int Wait(uint32_t ms);
    bool Running();
    void Kill();
    const std::string& error() const { return error_; }

private:
    intptr_t child_ = -1;  // POSIX: the process id; Windows: the process handle
    intptr_t ended_ = -1;  // POSIX: a descriptor that turns readable at the end, or -1
    int exitCode_ = -1;
    bool done_ = false;
    std::string error_;
};

// This program's own path.
std::string SelfPath();
// Full path of a program found in the search path (and /usr/sbin), or empty.
std::string FindProgram(const std::string& name);

// Resident memory of this process now and at its peak, in bytes; 0 when the
// system does not tell.
uint64_t ResidentBytes();
uint64_t PeakResidentBytes();

// The running processes, counted from the system's list.
uint32_t CountProcesses();

// One line each: processor count, processor model, system release.
std::string MachineDescription();

}  // namespace tolveav::bench::sys
