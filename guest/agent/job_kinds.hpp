// The job kinds of startJob: each checks its request keys, starts the job and replies.
#pragma once

#include "agent.hpp"

namespace vellumd {

int start_btrfs_restore_job(RequestContext& request, GuestReply& reply);
int start_recover_job(RequestContext& request, GuestReply& reply);
int start_ddrescue_job(RequestContext& request, GuestReply& reply);
int start_btrfs_check_job(RequestContext& request, GuestReply& reply);
int start_signature_scan_job(RequestContext& request, GuestReply& reply);
int start_format_job(RequestContext& request, GuestReply& reply);
int start_relabel_job(RequestContext& request, GuestReply& reply);

}  // namespace vellumd
