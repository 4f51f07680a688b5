// Operation handlers: each returns 0 or an errno-style status and writes its outcome into reply_text.
#pragma once

#include "guest/agent/core/agent.hpp"

namespace vellumd {

// Declares the file operations, which share one signature: arguments come from the request and
// results go into the reply. A return of 0 does not always mean finished work, since op_read_file
// can leave a pending read in the reply whose settle function decides the outcome.
int op_list_directory(RequestContext&, GuestReply&);
int op_list_directory_detailed(RequestContext&, GuestReply&);
int op_stat_item(RequestContext&, GuestReply&);
int op_list_snapshots(RequestContext&, GuestReply&);
int op_read_file(RequestContext&, GuestReply&);
int op_hash_file(RequestContext&, GuestReply&);
int op_read_test(RequestContext&, GuestReply&);
int op_mount_host_share(RequestContext&, GuestReply&);
int op_create_directory(RequestContext&, GuestReply&);
int op_write_file(RequestContext&, GuestReply&);
int op_move_item(RequestContext&, GuestReply&);
int op_delete_item(RequestContext&, GuestReply&);
int op_truncate_file(RequestContext&, GuestReply&);
int op_set_item_meta(RequestContext&, GuestReply&);

}  // namespace vellumd
