#pragma once
// new_found: how every file a file-system reader lists becomes a Found. It
// derives the extension and category from the name, takes the next id of the
// scan, and checks the file's first bytes against its extension, lowering the
// confidence (with a note) when they do not agree or are all zeros.

#include <array>
#include <span>

#include "fs/fs_ctx.hpp"
#include "types/found.hpp"

namespace zelto {

// The file's first bytes as far as one small read gets them: resident bytes,
// or at most 32 bytes read at the first stored extent. Pieces give no head.
struct FoundHead {
  std::array<uint8_t, 32> bytes{};
  size_t size = 0;
  ByteSpan span() const { return ByteSpan(bytes).first(size); }
};

// Never fails: a head that cannot be read is empty, which only weakens the
// check.
FoundHead read_found_head(const FsCtx& ctx, const DataLoc& data);

// The heads of many files at once, out[i] for data[i] (same sizes): read in
// ascending disk order, and heads lying close together are read with one
// request, so that listing many small files costs a few large reads rather
// than one small read (and a seek) per file. A window that cannot be read
// falls back to reading its heads one by one.
void read_found_heads(const FsCtx& ctx, std::span<const DataLoc* const> data, std::span<FoundHead> out);

// new_found with the head already read: a reader that lists many files reads
// their heads in disk order and still emits them in its own order.
Found new_found(const FsCtx& ctx, FsEntry entry, const FoundHead& head);
Found new_found(const FsCtx& ctx, FsEntry entry);

}  // namespace zelto
