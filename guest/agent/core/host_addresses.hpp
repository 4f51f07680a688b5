// The machine's IPv4 addresses as the status key set gives them. Listing the interfaces costs
// more than the rest of a status reply, so the list is kept and listed again only after the
// kernel reported a change of an address or an interface.
#pragma once

#include <cstddef>

namespace vellumd {

// Non-loopback IPv4 addresses in interface-list order, joined by commas, and the first of them;
// both empty when there are none.
void current_ipv4_addresses(char* all, std::size_t size, char* first, std::size_t first_size);

}  // namespace vellumd
