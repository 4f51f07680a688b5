#include "winhost/dokan/ntstatus_errno.hpp"

#include <cerrno>
#include <cstdint>

namespace dokan {

int errno_reply(NTSTATUS status) {
    if (status >= 0) return 0;
    switch (static_cast<std::uint32_t>(status)) {
    case 0xC0000022: return -EACCES;   // access denied
    case 0xC0000121: return -EPERM;    // cannot delete
    case 0xC0000123: return -ESTALE;   // file deleted: the handle's file is gone
    case 0xC0000034: return -ENOENT;   // object name not found
    case 0xC000003A: return -ENOENT;   // object path not found
    case 0xC0000056: return -ENOENT;   // delete pending: the name is gone for new opens
    case 0xC0000185: return -EIO;
    case 0xC0000008: return -EBADF;
    case 0xC000009A: return -ENOMEM;
    case 0xC0000043: return -EBUSY;
    case 0xC0000035: return -EEXIST;   // object name collision
    case 0xC00000D4: return -EXDEV;
    case 0xC000000E: return -ENODEV;
    case 0xC00000BA: return -EISDIR;
    case 0xC0000103: return -ENOTDIR;
    case 0xC000000D: return -EINVAL;
    case 0xC000011F: return -EMFILE;
    case 0xC0000904: return -EFBIG;
    case 0xC000007F: return -ENOSPC;
    case 0xC00000A2: return -EROFS;    // media write protected
    case 0xC0000033: return -EINVAL;   // object name invalid
    case 0xC00000BB: return -EOPNOTSUPP;
    case 0xC0000002: return -ENOSYS;   // not implemented
    case 0xC0000101: return -ENOTEMPTY;
    case 0xC00000B5: return -ETIMEDOUT;
    case 0xC000020C: return -ENOTCONN;  // connection disconnected
    case 0xC0000011: return 0;          // end of file: a short read
    default: return -EIO;
    }
}

}  // namespace dokan
