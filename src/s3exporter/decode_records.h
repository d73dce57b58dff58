// Device records gathered while an inventory is decoded, before their count
// is known: blocks that never move, then one move into an exact list.
#pragma once

#include "platform/memory/memory.h"
#include "targets/targets.h"

namespace sdsync::s3 {

using RecordBlocks = memory::BlockList<Labels>;

}  // namespace sdsync::s3
