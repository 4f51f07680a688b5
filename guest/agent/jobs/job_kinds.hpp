// The job kinds of startJob: each checks its request keys, starts the job and replies.
#pragma once

#include "guest/agent/core/agent.hpp"

namespace vellumd {

int start_btrfs_restore_job(RequestContext& request, GuestReply& reply);
int start_recover_job(RequestContext& request, GuestReply& reply);
int start_ddrescue_job(RequestContext& request, GuestReply& reply);
int start_btrfs_check_job(RequestContext& request, GuestReply& reply);
int start_signature_scan_job(RequestContext& request, GuestReply& reply);
int start_format_job(RequestContext& request, GuestReply& reply);
int start_relabel_job(RequestContext& request, GuestReply& reply);
int start_fsck_job(RequestContext& request, GuestReply& reply);
int start_undo_repair_job(RequestContext& request, GuestReply& reply);
// An undo file name on the host share: 6 to 96 of [A-Za-z0-9_.-], no leading ".", ending ".undo".
bool valid_undo_name(const char* name);

}  // namespace vellumd
