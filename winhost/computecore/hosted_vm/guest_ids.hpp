// The hosted guest's own user and group ids. Its processes run in a user namespace of their own,
// whose ids 0..65533 are a range of host ids that this VM alone holds, so that its root holds no
// capability over the host: what needs the host's power the launcher does after its check
// (file_call_supervisor.hpp).
// The ranges lie from 2^31 up, one of 65536 ids per slot: far above the ids any login or
// subordinate range is given (logins count up from 1000, subordinate ranges from 100000, and
// their tools' highest is 600100000), and never reaching (uid_t)-1. A launcher holds its slot by a
// lock on the slot's file under /run, which the kernel lets go however the launcher ends; it
// starts looking at its own process number, so launchers side by side seldom meet.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace hosted_vm {

class GuestIds {
  public:
    // 0..65533: the overflow id (65534) stays unmapped, as every host id reads in the guest, so
    // no process of the guest's own reads as a host process does.
    static constexpr unsigned kCount = 65534;

    GuestIds() = default;
    GuestIds(const GuestIds&) = delete;
    GuestIds& operator=(const GuestIds&) = delete;
    ~GuestIds();

    // Takes a free range for this launcher's VM.
    std::expected<void, std::string> take();
    // The host id of the guest's root (user and group alike).
    uid_t root() const { return first_; }
    // Which of the ranges it holds: names what is the VM's alone on the host (vm_cgroups.hpp).
    unsigned slot() const;
    // Maps the user namespace `pid` has just made: the guest's ids to the range.
    std::expected<void, std::string> map(pid_t pid) const;

  private:
    int lock_ = -1;
    uid_t first_ = 0;
};

}  // namespace hosted_vm
