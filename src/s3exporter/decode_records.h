// Device records gathered while an inventory is decoded, before their count
// is known: blocks that never move, then one move into an exact list.
#pragma once

#include "platform/memory/memory.h"
#include "targets/targets.h"

namespace sdsync {

using RecordBlocks = memory::BlockList<Labels>;

}  // namespace sdsync
