#pragma once
// new_found: how every file a file-system reader lists becomes a Found. It
// derives the extension and category from the name, takes the next id of the
// scan, and checks the file's first bytes against its extension, lowering the
// confidence (with a note) when they do not agree or are all zeros.

#include "fs/fs_ctx.hpp"
#include "types/found.hpp"

namespace zelto {

// Never fails: a head that cannot be read only weakens the check. Reads at
// most 32 bytes, from the first stored extent only.
Found new_found(const FsCtx& ctx, FsEntry entry);

}  // namespace zelto
