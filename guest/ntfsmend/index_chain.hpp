#pragma once
// Whether the entries of one index node ($I30: keys are $FILE_NAME values) form a whole chain: every
// entry's length matches its key, and the chain ends in an entry flagged last inside the index
// length. A node whose chain cannot be walked is never written: its entries' places are unknown.
#include <cstdint>

namespace ntfsmend {

// header: the node's index header (entries offset, index length, allocated size, flags); room: the
// bytes from header to the end of the node.
bool index_chain_walks(const uint8_t* header, uint32_t room);

}  // namespace ntfsmend
