// This thread with a guest caller's user and group ids (its real, effective and saved ones) while
// it lives, and none of its capabilities in effect: a FUSE file system the guest mounted in its
// own user namespace answers only its mounter's ids, also when the kernel asks it for the loop
// device the launcher binds to one of its files (the device's size is the file's). Only this
// thread's ids change (the raw calls, not the C library's, which change every thread's); its
// capabilities are kept to take its own ids back.
#pragma once

#include <linux/capability.h>
#include <sys/types.h>

namespace hosted_vm {

class CallersIds {
  public:
    CallersIds(uid_t uid, gid_t gid);
    CallersIds(const CallersIds&) = delete;
    CallersIds& operator=(const CallersIds&) = delete;
    ~CallersIds();
    bool taken() const { return taken_; }

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2] = {};
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool saved_read_ = false;
    bool taken_ = false;
};

}  // namespace hosted_vm
