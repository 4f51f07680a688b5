// Pages of a folder's detailed listing, and the next page of a brief listing made ahead: a
// client reading a large folder asks for the next page only once the last one reached it, and
// the agent makes that page meanwhile instead of waiting for the request.
#pragma once

#include <dirent.h>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/frames.hpp"

namespace vellumd {

struct PageAsked {
    const char* path;
    long long offset;
    long long limit;
    bool details;
    bool brief;
};

struct PageEnd {
    bool more = false;          // the folder goes on at next_offset
    long long next_offset = 0;
};

// Makes the page `asked` of the open folder into buffer (ok false when it ran out of memory),
// starting at this connection's saved position where it has one, and saves where the next page
// starts. 0, or the error that fails the request.
int make_listing_page(RequestContext& request, DIR* dir, const PageAsked& asked, ReplyBuffer& buffer, bool& ok,
                      PageEnd& end);

// The page made ahead into buffer when it is the page asked, of the same folder (dir, opened for
// this request); whichever page was made ahead is gone after the call.
bool take_page_ahead(RequestContext& request, DIR* dir, const PageAsked& asked, ReplyBuffer& buffer, PageEnd& end);
// The brief listing's page at next_offset is to be made once this reply went out.
void want_page_ahead(RequestContext& request, const PageAsked& asked, long long next_offset);
// Makes the page wanted, if any; called by the connection between a reply and the next request.
void make_page_ahead(RequestContext& request);
void drop_page_ahead(RequestContext& request);

}  // namespace vellumd
