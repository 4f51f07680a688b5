/*
 * Turns errno values into Windows or Winsock numbers, and those numbers into message texts and
 * IoError values. One table holds both numberings, because the same errno needs a different number
 * after a file call than after a socket call; the caller picks the column by the function it uses.
 * A second table gives the text for a number, whichever column it came from. Both tables are
 * constant and scanned from the top, so lookups share no state between threads.
 */
#include "qvwin/base/win_error.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace qvwin {
namespace {

// Pairs one errno with its number for file, device and pipe calls (win) and for socket calls
// (wsa). Only wsa may hold 0: win is returned unchecked, so a 0 there would reach callers as error
// 0. ENOENT and ECONNREFUSED share the pair 2 and 10061, so they can't be told apart once
// converted.
struct ErrnoRow {
    int err;
    std::uint32_t win;
    std::uint32_t wsa;
};

// One row per errno; 0 in a column means "no better number than the fallback".
constexpr ErrnoRow kErrnoTable[] = {
    {EPERM, 5, 10013},        {ENOENT, 2, 10061},       {ESRCH, 87, 0},
    {EINTR, 995, 10004},      {EIO, 1117, 0},           {ENXIO, 1167, 0},
    {E2BIG, 87, 0},           {EBADF, 6, 10038},        {EAGAIN, 232, 10060},
    {ENOMEM, 8, 10055},       {EACCES, 5, 10013},       {EFAULT, 487, 10014},
    {EBUSY, 170, 0},          {EEXIST, 183, 0},         {EXDEV, 17, 0},
    {ENODEV, 55, 0},          {ENOTDIR, 3, 0},          {EISDIR, 5, 0},
    {EINVAL, 87, 10022},      {ENFILE, 4, 10024},       {EMFILE, 4, 10024},
    {ETXTBSY, 32, 0},         {EFBIG, 223, 0},          {ENOSPC, 112, 0},
    {ESPIPE, 87, 0},          {EROFS, 19, 0},           {EPIPE, 232, 10054},
    {ENAMETOOLONG, 206, 10063}, {ENOTEMPTY, 145, 0},    {ELOOP, 1921, 0},
    {ENOTSUP, 50, 10045},     {ENOTSOCK, 6, 10038},     {EADDRINUSE, 183, 10048},
    {EADDRNOTAVAIL, 87, 10049}, {ENETUNREACH, 1231, 10051}, {ECONNABORTED, 1236, 10053},
    {ECONNRESET, 109, 10054}, {ENOBUFS, 8, 10055},      {EISCONN, 87, 10056},
    {ENOTCONN, 233, 10057},   {ESHUTDOWN, 232, 10058},  {ETIMEDOUT, 1460, 10060},
    {ECONNREFUSED, 2, 10061}, {EHOSTUNREACH, 1232, 10065}, {EAFNOSUPPORT, 50, 10047},
    {ENOMEDIUM, 21, 0},       {EOVERFLOW, 87, 0},       {EDQUOT, 1295, 0},
};

// The first row with this errno wins, so a second row for the same value, for instance under an
// alias name, would never be reached. The pointer refers to the static table and needs no release;
// nullptr means that the errno has no row, as for 0.
const ErrnoRow* find_row(int err) {
    for (const auto& row : kErrnoTable) {
        if (row.err == err) return &row;
    }
    return nullptr;
}

// Windows and Winsock numbers share this one list: the Winsock ones start at 10004, above all the
// others, so a single lookup serves both.
struct MessageRow {
    std::uint32_t code;
    const char* text;
};

// Every number that kErrnoTable can give, and the fallbacks 31 and 10022, has its text here. A
// number newly used there needs a row here too, or its errors read "Unknown error". Some rows,
// such as 1060, match no errno and are met only when a caller passes the code itself.
constexpr MessageRow kMessages[] = {
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {17, "The system cannot move the file to a different disk drive."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {50, "The request is not supported."},
    {55, "The specified network resource or device is no longer available."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {433, "A device which does not exist was specified."},
    {487, "Attempt to access invalid address."},
    {535, "There is a process on other end of the pipe."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1009, "The configuration registry database is corrupt."},
    {1021, "Cannot create a stable subkey under a volatile parent key."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {1060, "The specified service does not exist as an installed service."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1066, "The service has returned a service-specific error code."},
    {1067, "The process terminated unexpectedly."},
    {1073, "The specified service already exists."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1167, "The device is not connected."},
    {1231, "The network location cannot be reached."},
    {1232, "The network location cannot be reached."},
    {1236, "The network connection was aborted by the local system."},
    {1295, "The requested operation could not be completed due to a file system limitation"},
    {1336, "The access control list (ACL) structure is invalid."},
    {1368, "Unable to impersonate using a named pipe until data has been read from that pipe."},
    {1460, "This operation returned because the timeout period expired."},
    {1921, "The name of the file cannot be resolved by the system."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
    {10058, "A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10063, "A name component or a name was too long."},
    {10065, "A socket operation was attempted to an unreachable host."},
};

}  // namespace

std::uint32_t win_error_from_errno(int err) {
    const ErrnoRow* row = find_row(err);
    // An errno without a row, 0 included, becomes 31, whose text speaks of a device that is not
    // functioning.
    return row != nullptr ? row->win : 31;  // ERROR_GEN_FAILURE
}

std::uint32_t wsa_error_from_errno(int err) {
    // The table has a row for EAGAIN only. Where the platform gives both names one value this
    // changes nothing; where they differ, it keeps EWOULDBLOCK from ending in the fallback.
    if (err == EWOULDBLOCK) err = EAGAIN;
    const ErrnoRow* row = find_row(err);
    // A row can lack a socket number: EIO has 1117 for files but 0 here, so it falls through to
    // 10022 just like an errno with no row.
    if (row != nullptr && row->wsa != 0) return row->wsa;
    return 10022;  // WSAEINVAL
}

std::string win_error_message(std::uint32_t code) {
    for (const auto& row : kMessages) {
        if (row.code == code) return row.text;
    }
    // Keeps the number visible when there is no text, in hexadecimal: 1234 gives "Unknown error
    // (0x4d2)".
    return fmt::format("Unknown error (0x{:x})", code);
}

// The other error makers end here, so number and message come from the same code and can't
// disagree.
qvproto::IoError win_error(std::uint32_t code) {
    return qvproto::os_error(static_cast<int>(code), win_error_message(code));
}

qvproto::IoError os_error_from_errno(int err) { return win_error(win_error_from_errno(err)); }

// The socket column can tell a different story for the same errno: EPIPE is 10054, a connection
// closed by the remote host, where os_error_from_errno gives 232, a closing pipe.
qvproto::IoError socket_error_from_errno(int err) {
    return win_error(wsa_error_from_errno(err));
}

// Call this straight after the failed call: another library or system call in between may
// overwrite errno, and the error would then describe the wrong failure.
qvproto::IoError last_os_error() { return os_error_from_errno(errno); }
qvproto::IoError last_socket_error() { return socket_error_from_errno(errno); }

}  // namespace qvwin
