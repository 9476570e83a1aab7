#pragma once
// The XFS reader of the scan (format 4 and 5 volumes). XFS clears a freed
// inode's extent count but may leave its old extent records in the inode;
// the reader takes each freed inode of the inode B+trees whose records still
// make a plausible file and lists it, named after a deleted directory entry
// that still points to it (else after its inode number), typed and sized by
// the header probe. It reports the volume's free areas from the free-space
// B+trees by block number, which a deep scan carves. Live files are never
// listed. Never fails: an unrecognised volume gives an empty report.

#include <cstdint>

#include "fs/fs_ctx.hpp"

namespace zelto {

// The stop check is polled per AG, per directory and per inode chunk;
// progress counts AGs.
// The freed inodes are decoded and their heads probed on up to
// kXfsMaxWorkers threads (as many as the machine has cores); the files are
// still emitted on the calling thread, in the same order as by one thread.
FsReport scan_xfs(FsCtx& ctx, uint64_t part_start);
// The same with a given number of decoding threads (1: the calling thread
// alone).
FsReport scan_xfs(FsCtx& ctx, uint64_t part_start, unsigned workers);
inline constexpr unsigned kXfsMaxWorkers = 4;

inline constexpr const char* kXfsFreeNote = "inode XFS liberado; lista de extents recuperada do próprio inode";
inline constexpr const char* kXfsReusedNote = "blocos do arquivo já reaproveitados";
inline constexpr const char* kXfsLostSizeSuffix = "; tamanho exato perdido: usando todos os blocos";
// After the note of a file whose freed inode lists extents past a hole that
// no logged copy confirms: XFS rewrites only as many records as a file has,
// so records an earlier file left in the same inode may follow the file's
// own, and cannot be told from a sparse file's.
inline constexpr const char* kXfsHoleTailSuffix =
    "; extents após uma lacuna não confirmados pelo diário (log): podem ser de um arquivo anterior no mesmo inode";
// After the note of a file whose only extent list is a logged copy made
// while it was being deleted (its size already 0): XFS takes a file's
// extents away from its end, so the list may lack the file's last ones.
inline constexpr const char* kXfsDeletingCopySuffix =
    "; lista de extents copiada do diário (log) durante a exclusão: o fim do arquivo pode faltar";
// After the note of a file whose only extent list is a logged copy older
// than the inode's own last modification: the file changed after it, and
// its blocks past the list (or in it) may hold other bytes than the list says.
inline constexpr const char* kXfsOlderCopySuffix =
    "; lista de extents copiada do diário (log) antes da última modificação do arquivo: o arquivo pode ter mudado "
    "depois";
// A file whose inode no longer lists its extents, taken from the newest copy
// of the inode in the log that still did.
inline constexpr const char* kXfsLogNote = "inode XFS liberado; lista de extents recuperada do diário (log) do XFS";
// After the count of freed inodes that held something but whose extent list
// neither the inode nor the log still holds.
inline constexpr const char* kXfsLostWarning =
    " inodes XFS liberados já não guardam a lista de extents, nem no próprio inode nem no diário (log): "
    "seus arquivos só podem ser achados pela busca por assinaturas";
inline constexpr const char* kXfsChunkSearchCut =
    "a busca por blocos de inodes XFS liberados parou no seu limite: parte do espaço livre não foi examinada";
inline constexpr const char* kXfsLogCut =
    "o diário (log) do XFS passou do limite de leitura: cópias de inodes além dele não foram lidas";

}  // namespace zelto
