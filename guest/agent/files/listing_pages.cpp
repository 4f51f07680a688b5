/*
 * Holds one brief page per request context, moving from a wish to a finished body. want_page_ahead
 * notes path, offset and limit, make_page_ahead fills in the body and the folder's device and
 * inode, and take_page_ahead hands the body over or frees it. A null body means no page is ready,
 * and the caller then makes the page itself.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/agent/files/listing_pages.hpp"
#include "guest/agent/files/served_paths.hpp"

namespace vellumd {

namespace {

// A failed fstat counts as another folder, so the page is made afresh.
bool same_folder(DIR* dir, const PageAhead& ahead) {
    struct stat self {};
    return ::fstat(::dirfd(dir), &self) == 0 && self.st_dev == ahead.dev && self.st_ino == ahead.ino;
}

}  // namespace

bool take_page_ahead(RequestContext& request, DIR* dir, const PageAsked& asked, ReplyBuffer& buffer, PageEnd& end) {
    PageAhead& ahead = request.page_ahead;
    // The folder is looked up anew for every page: one gone or put in its place since is as
    // it would have been without the page made ahead.
    const bool fits = ahead.body != nullptr && asked.brief && asked.offset == ahead.offset &&
                      asked.limit == ahead.limit && std::strcmp(asked.path, ahead.path) == 0 &&
                      same_folder(dir, ahead);
    if (fits) {
        // The old memory goes first, then buffer takes over the body; clearing ahead.body keeps
        // the drop below from freeing it too.
        std::free(buffer.release());
        buffer.data = ahead.body;
        buffer.length = ahead.length;
        buffer.capacity = ahead.length + 1;
        ahead.body = nullptr;
        end = PageEnd{ahead.more, ahead.next_offset};
    }
    drop_page_ahead(request);
    return fits;
}

// After a page of 4096 entries from offset 0, this notes offset 4096, which the next request must
// match exactly.
void want_page_ahead(RequestContext& request, const PageAsked& asked, long long next_offset) {
    PageAhead& ahead = request.page_ahead;
    drop_page_ahead(request);
    // A cut path could name another folder, so none is noted.
    if (std::strlen(asked.path) >= sizeof ahead.path) return;
    std::snprintf(ahead.path, sizeof ahead.path, "%s", asked.path);
    ahead.offset = next_offset;
    ahead.limit = asked.limit;
    ahead.wanted = true;
}

void make_page_ahead(RequestContext& request) {
    PageAhead& ahead = request.page_ahead;
    if (!ahead.wanted) return;
    ahead.wanted = false;
    DIR* dir = nullptr;
    if (open_served_directory(ahead.path, dir) != 0) return;
    struct stat self {};
    if (::fstat(::dirfd(dir), &self) != 0) {
        ::closedir(dir);
        return;
    }
    ReplyBuffer buffer;
    bool ok = true;
    PageEnd end;
    const PageAsked asked{ahead.path, ahead.offset, ahead.limit, true, true};
    const int rc = make_listing_page(request, dir, asked, buffer, ok, end);
    ::closedir(dir);
    // A page that fails is failed again when it is asked for, in the request's own words.
    if (rc != 0 || !ok || buffer.length == 0) return;
    // Identity of the folder actually read, for same_folder to compare later.
    ahead.dev = self.st_dev;
    ahead.ino = self.st_ino;
    ahead.more = end.more;
    ahead.next_offset = end.next_offset;
    ahead.length = buffer.length;
    ahead.body = buffer.release();
}

void drop_page_ahead(RequestContext& request) {
    PageAhead& ahead = request.page_ahead;
    std::free(ahead.body);
    ahead.body = nullptr;
    ahead.wanted = false;
}

}  // namespace vellumd
