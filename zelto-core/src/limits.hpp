#pragma once
// Caps on what the readers of disk data will believe. Every length, count and
// depth taken from a disk is checked against one of these before it sizes an
// allocation or a walk; each says why it is what it is.

#include <cstdint>

namespace zelto::limits {

// Largest table or metadata area a reader loads into memory at once.
// Virtual-disk tables, partition arrays and similar structures stay far below.
inline constexpr uint64_t kMaxTableBytes = 512ull << 20;

// Largest decompressed piece of a packed run; real file systems use 128 KiB
// (Btrfs, NTFS) to a few MiB (APFS, ZFS-like); anything above is damage. The
// piece decoders refuse a recorded length, a window or an LZO bound above it,
// a stream that inflates past it, and zstd frames whose window exceeds it.
inline constexpr uint64_t kMaxPackedPiece = 16ull << 20;

// Table bytes (QCOW2 L2 entries, VMDK grain-table entries) one question of
// where an image's data resumes reads before it answers where it got to: a
// hostile image whose tables are all present and all empty then costs a read
// of this much per answer, about what one window of the lost-partition search
// reads, instead of its whole tables.
inline constexpr uint64_t kMaxHoleWalkBytes = 4ull << 20;

// Parent images below an opened virtual disk.
inline constexpr unsigned kMaxImageChain = 16;
// Largest VMDK grain believed; real grains are 64 KiB. Grains are read and
// inflated whole, so the header's grain size sizes an allocation.
inline constexpr uint64_t kMaxVmdkGrainBytes = 1ull << 20;
// The part of a VHDX metadata region read; its items lie in the first
// kilobytes, and the format keeps the region to 1 MiB.
inline constexpr uint64_t kMaxVhdxMetadataBytes = 1ull << 20;

// Links of an MBR extended boot-record chain.
inline constexpr unsigned kMaxEbrChain = 128;

// GPT partition entries read.
inline constexpr unsigned kMaxGptEntries = 1024;
// Largest GPT entry believed; real tables use 128 bytes. With kMaxGptEntries
// the entry array read is at most 4 MiB.
inline constexpr uint32_t kMaxGptEntryBytes = 4096;

// The password file read to find the invoking user; real ones are kilobytes,
// and one past this is not a password file worth trusting.
inline constexpr uint64_t kMaxPasswdBytes = 16ull << 20;

// The examiner's signing-key file: a tag line and a 64-digit seed line. Read
// whole, so a link to something huge must not be loaded into memory.
inline constexpr uint64_t kMaxKeyFileBytes = 64ull << 10;

// A signature file read back for verification: a dozen short members.
inline constexpr uint64_t kMaxSignatureFileBytes = 64ull << 10;

// Symbolic links followed while one path is resolved (the kernel's own limit).
inline constexpr unsigned kMaxSymlinkHops = 40;
// A sysfs attribute is at most one page; a larger file under a sysfs path is
// not an attribute and is not read.
inline constexpr uint64_t kMaxSysAttributeBytes = 64ull << 10;

// The mount table of a desktop holds a few hundred lines; a container host a
// few thousand. Past this the table counts as unreadable.
inline constexpr uint64_t kMaxMountTableBytes = 16ull << 20;

// Entries examined in one sysfs folder: the block devices of the machine, or
// the attributes and partitions of one disk.
inline constexpr unsigned kMaxSysfsEntries = 65536;

// Devices, files and mounts followed below one file system to find what it
// is made of: real stacks are a handful deep (a file system on LUKS on LVM
// on md on partitions, a loop device over a file on another disk), and a
// machine has at most a few thousand mounts to look through for them.
inline constexpr unsigned kMaxStorageLayers = 4096;

// smartctl's JSON report for one disk is tens of KiB even with every log
// printed; output past this is not a report.
inline constexpr uint64_t kMaxSmartctlOutput = 4ull << 20;

// One line of the audit trail. The system's own entries are a few hundred
// bytes; a line past this is damage. The append's tail window stops growing
// here, and the verifier calls such a line unreadable without parsing it.
inline constexpr uint64_t kMaxAuditLineBytes = 32ull << 20;

// The whole audit trail, which the verifier reads into memory in one piece:
// millions of entries, years of daily work. A larger file is refused.
inline constexpr uint64_t kMaxAuditTrailBytes = 1ull << 30;
// A recovery journal read back to resume: one line of a few hundred bytes per
// recovered file, so millions of files fit. A larger journal is not read and
// the run writes everything again.
inline constexpr uint64_t kMaxJournalBytes = 1ull << 30;
// Inodes a recovery leaves free on its destination for the manifest and its
// signature (each written through a temporary file renamed into place): the
// files to recover stop at this many, so that what was written is recorded.
inline constexpr uint64_t kRecoverInodeReserve = 8;
// Each recovery into a destination writes a manifest of its own beside the
// earlier ones, numbered after the highest number found among the names at
// the top of the destination. That listing reads at most this many names
// (a flat recovery of millions of files puts them all there); a number taken
// meanwhile, or missed past the bound, is passed over, up to this many tries.
inline constexpr uint64_t kMaxDestinationTopEntries = 1ull << 24;
inline constexpr unsigned kMaxManifestNameTries = 64;
// Manifest numbers above this are someone else's names: they are kept free
// of recovered files but not counted on from.
inline constexpr uint64_t kMaxManifestNumber = 1'000'000'000;

// Carving. The size finders read at most these many bytes into memory for one
// candidate file, whatever its structures claim.
// A ZIP central directory is read up to this much to type the archive by its
// member names; the names that decide the type come first in real archives.
inline constexpr uint64_t kMaxCarveZipDirectory = 4ull << 20;
// The bytes of an OLE compound file searched for its stream names.
inline constexpr uint64_t kMaxCarveOleNameSearch = 8ull << 20;
// The directory and the mini FAT of an OLE compound file are each read up to
// this much to walk its streams; a file with larger ones is not confirmed.
inline constexpr uint64_t kMaxCarveOleTables = 8ull << 20;
// A compound file's stream read whole to check its content (a Word
// document's text and formatting, a workbook's records); a larger one is
// not checked.
inline constexpr uint64_t kMaxCarveOleStream = 64ull << 20;
// The bytes of a GIF held while its blocks are walked; a GIF that is not
// closed within them is answered as cut there.
inline constexpr uint64_t kMaxCarveGifBytes = 16ull << 20;
// The entry values one TIFF walk reads (strip and tile tables, sub-IFD
// lists): real tables are far below it, while the directories' own counts
// would let one crafted header ask for terabytes. Past it: no match.
inline constexpr uint64_t kMaxCarveTiffValueBytes = 64ull << 20;
// Bytes a compressed stream (gzip, bzip2, compressed Flash) may inflate to
// while it is sized. Sizing runs the decompressor to the stream's end, and
// a crafted stream multiplies its input a thousandfold or more: without
// this, one candidate could hold the scan for hours. Past it: no match.
inline constexpr uint64_t kMaxCarveInflatedBytes = 16ull << 30;
// A bzip2 stream that breaks is searched bit by bit for the starts of its
// blocks, up to where it broke: only within this many bytes.
inline constexpr uint64_t kMaxCarveBzip2BlockSearch = 256ull << 20;
// A PDF's last cross-reference table, read to check that each object it
// lists begins where it says (a table of a million objects is 20 MB), and
// the objects checked.
inline constexpr uint64_t kMaxCarvePdfXref = 32ull << 20;
inline constexpr uint64_t kMaxCarvePdfObjects = 1'000'000;
// Distinct logical streams one Ogg walk tracks; real files multiplex a few.
// A page that would add one more ends the walk there.
inline constexpr uint64_t kMaxCarveOggStreams = 1024;
// The checks that a carved file's own structure holds to its declared end.
// Chunks, boxes, elements, blocks or records one walk looks at; a file of
// more is answered as unchecked.
inline constexpr uint64_t kMaxCarveChunks = 4'000'000;
// An AVI's header list, read whole to learn how its frames are coded.
inline constexpr uint64_t kMaxCarveAviHeader = 1ull << 20;
// The header a 7z archive keeps at its end, read whole to check its CRC-32.
inline constexpr uint64_t kMaxCarve7zHeader = 64ull << 20;
// A SQLite database is checked page by page up to this many pages and
// bytes; a larger one keeps its unchecked length.
inline constexpr uint64_t kMaxCarveSqlitePages = 4ull << 20;
inline constexpr uint64_t kMaxCarveSqliteBytes = 2ull << 30;
// A carved JPEG, and each piece that continues a fragmented one, is read and
// decoded up to this much: camera pictures are a few MiB, panoramas tens.
inline constexpr uint64_t kMaxJpegReadBytes = 48ull << 20;
// A carved JPEG the stream scanner cannot decode (progressive, arithmetic-
// coded) is decoded whole by libjpeg before it counts as complete: all its
// coefficients are held at once, two bytes each, so a picture larger than
// this (a few hundred MB of them) is left unchecked and not trusted.
inline constexpr uint64_t kMaxJpegCheckPixels = 40'000'000;
// ... and it may have at most this many scans: encoders write about ten,
// and each scan costs a pass over the picture's blocks.
inline constexpr uint64_t kMaxJpegCheckScans = 500;
// What the repair pass keeps of its JPEG candidates' verifications (where
// each MCU ended in a candidate's bytes, a few bytes per MCU) to reuse them
// for the next broken picture. Past it the records start over.
inline constexpr uint64_t kMaxJpegVerifyCacheBytes = 256ull << 20;
// The buffer each of its verifications at once reads a candidate into is kept
// for the next one up to this size (a continuation is read as far as the
// picture decodes on through it, a few MiB for a large photo).
inline constexpr uint64_t kMaxJpegVerifyBufferBytes = 16ull << 20;
// What the repair pass keeps of its candidate blocks' own decodes (the
// first MCUs' coefficients, 25 to 80 KB a block as the picture is narrow or
// wide) to score each block against every cut of every broken picture
// without decoding it again: the marked blocks of a hundred or so
// megapixel photos. Blocks past it are decoded for each cut as before, at
// several times the work.
inline constexpr uint64_t kMaxJpegBlockDecodeCacheBytes = 256ull << 20;
// What carving keeps of its broken JPEGs' checks (where each one's decode
// stopped and every MCU's DC, about 4 bytes an MCU: 200 KB for a 12 MP
// photo) for the repair pass to search from, instead of decoding each
// picture from its start again. Pictures past it are checked again.
inline constexpr uint64_t kMaxKeptJpegCheckBytes = 64ull << 20;
// FAT volumes. A FAT32 entry holds a 28-bit cluster number, so no real volume
// has more clusters than this; the per-cluster sets and the free map of the
// reader (a few bits per cluster) never track more, and a cluster above it
// counts as in use.
inline constexpr uint64_t kMaxFatClusters = 1ull << 28;
// Bytes of one live FAT directory read (the FAT32 root included): the format
// allows 65536 entries (2 MiB), so anything near this is damage.
inline constexpr uint64_t kMaxFatDirBytes = 64ull << 20;
// Clusters guessed for a deleted FAT directory: its chain is gone, so only the
// free clusters that follow its first one (while they still look like that
// directory's) are read, at most this many.
inline constexpr uint64_t kMaxFatDeletedDirClusters = 16;
// Directory levels below the FAT root that are still read.
inline constexpr unsigned kMaxFatDepth = 48;

// Thumbnails. A found file is rendered only up to this size; it is held in
// memory whole while its picture is decoded.
inline constexpr uint64_t kMaxThumbFileBytes = 64ull << 20;
// Pixels of a picture decoded for a thumbnail, at the scale it is decoded
// at (JPEG at its reduced scale, the other formats whole). A few kilobytes
// can declare a 65535 x 65535 picture; the header's dimensions are checked
// against this before anything is allocated. 40 megapixels (160 MiB of RGBA
// at most, per render slot) keeps every camera photo and most panoramas.
inline constexpr uint64_t kMaxThumbDecodePixels = 40'000'000;

// Largest session file loaded. A session of five million found files is
// about 2.5 GiB of text; anything far beyond is not a session (or would not
// fit in memory beside its records).
inline constexpr uint64_t kMaxSessionBytes = 32ull << 30;
// Largest session summary read by the list of automatic sessions: five small
// keys, a few hundred bytes.
inline constexpr uint64_t kMaxSessionSummaryBytes = 1ull << 20;

// Expert Witness (E01/Ex01) images. The largest chunk believed: the system's
// own writer never makes larger ones and real acquisitions use 32 KiB to a
// few MiB; a volume record or case data asking for more is unusable.
inline constexpr uint64_t kMaxEwfChunkBytes = 64ull << 20;
// Section descriptors walked in one E01 segment file; a file written by any
// real tool holds a few thousand.
inline constexpr unsigned kMaxEwfSections = 1000000;
// Sections walked (backwards) in one Ex01 segment file.
inline constexpr unsigned kMaxEx01Sections = 100001;
// The stored bytes of an Ex01 device-information or case-data section read,
// and the text they may inflate to.
inline constexpr uint64_t kMaxEx01TextStored = 1ull << 20;
inline constexpr uint64_t kMaxEx01TextBytes = 16ull << 20;
// One Ex01 sector table read: sixteen bytes per chunk, so 16 Mi chunks.
inline constexpr uint64_t kMaxEx01TableBytes = 256ull << 20;
// The stored bytes of an E01 "header" or "header2" section read, and the
// text they may inflate to: a few hundred bytes in every real set.
inline constexpr uint64_t kMaxEwfHeaderStored = 1ull << 20;
inline constexpr uint64_t kMaxEwfHeaderText = 1ull << 20;
// Decoded chunks one image keeps: enough for every reader in flight at once
// (the scan's window and its probes, a file-system reader, previews,
// enrichment, a recovery) to find its own chunk again, within a memory bound
// that still holds several of the 16 MiB chunks acquisitions may use.
inline constexpr uint64_t kMaxEwfCachedChunks = 16;
inline constexpr uint64_t kMaxEwfCacheBytes = 128ull << 20;

// Largest settings file read; a larger one counts as damaged (the defaults).
inline constexpr uint64_t kMaxSettingsFile = 64 * 1024;

// ext volumes. Index and leaf blocks read for one extent tree: a 1 TiB file
// in extents of 128 MiB needs a few dozen, a badly fragmented one thousands;
// past this the tree is damage.
inline constexpr uint64_t kMaxExtTreeNodes = 1u << 16;
// Inodes read by the directory walk, and bytes read of one directory: beyond
// them the walk stops (a real tree of two million folders or a folder of
// 64 MiB of entries is already far past what ext volumes hold).
inline constexpr uint64_t kMaxExtWalkInodes = 2'000'000;
inline constexpr uint64_t kMaxExtDirBytes = 64ull << 20;
// Folder names followed up from a file the journal names, through folders
// the journal names too, before the path is marked lost there.
inline constexpr unsigned kMaxExtJournalPathNames = 64;
// The journal is mapped up to this many bytes (mkfs makes at most 1 GiB).
inline constexpr uint64_t kMaxExtJournalBytes = 1ull << 30;
// Entries the plausibility score of a directory tree examines, and the bytes
// of each directory it reads.
inline constexpr uint64_t kMaxExtCoherenceEntries = 600;
inline constexpr uint64_t kMaxExtCoherenceDirBytes = 1ull << 20;

// Encrypted volumes. A LUKS header is outside data: every size and cost it
// names is bounded before it sizes an allocation or a derivation.
// Master and area keys: the largest key any AES mode here takes is 64 bytes
// (XTS-256); 512 leaves room for what other tools write without letting a
// header ask for megabytes per stripe.
inline constexpr uint64_t kMaxLuksKeyBytes = 512;
// Anti-forensic stripes of one keyslot: LUKS1's own ceiling (real headers use
// 4000), applied to LUKS2 too. With kMaxLuksKeyBytes an area is at most about
// 49 MiB.
inline constexpr uint64_t kMaxLuksStripes = 100000;
// PBKDF2 iterations of one keyslot or digest. A header made with a two-second
// target on a fast machine holds a few million; 50 million keep one derivation
// near a minute even with SHA-512 (about a million per second per core), where
// a header asking for 2^32 would hold the unlock for over an hour.
inline constexpr uint32_t kMaxPbkdf2Iterations = 50000000;
// Argon2 memory of one keyslot, in KiB: 4 GiB, the ceiling of the tool that
// writes LUKS2 headers.
inline constexpr uint64_t kMaxArgon2MemoryKiB = 4ull << 20;
// Argon2 work of one keyslot: memory (KiB) times passes. 64 GiB of memory
// passes is about a minute of one derivation; real headers use 1 GiB x 4.
inline constexpr uint64_t kMaxArgon2Work = 64ull << 20;
// Keyslots of one LUKS2 header: the format's own limit. A header naming more
// is refused before anything is derived.
inline constexpr uint64_t kMaxLuks2Keyslots = 32;
// What the unlock of one volume may spend on key derivation, every keyslot
// and digest of every secret together: four keyslots at the PBKDF2 cap (a few
// minutes), or four Argon2 keyslots at the work cap. Real headers hold one to
// eight keyslots of a second or two each, so several secrets still fit.
inline constexpr uint64_t kUnlockPbkdf2Budget = 4ull * kMaxPbkdf2Iterations;
inline constexpr uint64_t kUnlockArgon2Budget = 4ull * kMaxArgon2Work;
// Argon2 memory of one derivation, as a share of the machine's memory (one
// derivation runs at a time in the whole process).
inline constexpr uint64_t kArgon2MemoryShareDivisor = 2;
// Threads one Argon2 derivation runs on (the lanes it computes do not change
// with this, only how many run side by side).
inline constexpr unsigned kMaxArgon2Threads = 4;
// Helper threads that join the caller of a large read of a decrypted volume
// (see source/spread.hpp). Past about four threads in all, reads from the
// page cache and memory bandwidth, not AES, set the pace; more would only take
// cores from the scan and from other examiners' work.
inline constexpr unsigned kMaxSpreadHelpers = 3;
// Helper threads that read and examine the windows of a deep scan's passes
// over the whole disk (the search for lost partitions, carving) beside the
// scan's own thread, each window 4 or 8 MiB. While carving they also decode
// the JPEGs found in the windows, kCarveWindowsPerThread windows in flight
// per thread, and every thread checks the pictures of any window in flight:
// 8 MiB per window, about 192 MiB in all at most, plus what the picture
// checked now by each thread reads past its window. On a disk of real files
// decoding the photos is most of a deep scan's work and keeps every core
// given to it busy: eight threads in all where the process may use that
// many cores (fewer where it may use fewer).
inline constexpr unsigned kMaxCarveHelpers = 7;
// Windows in flight per carving thread: while one camera photo at the head
// of the line is checked (it cannot be shared out), the other threads read
// and check the windows behind it.
inline constexpr size_t kCarveWindowsPerThread = 3;
// Helper threads that join the JPEG reassembly of the scan's repair pass.
// Scoring and verifying candidates is decoding on data already in memory,
// which keeps every core busy, and the pass is the scan's last step.
inline constexpr unsigned kMaxReassemblyHelpers = 7;
// Broken JPEGs the repair pass searches for at once, each on its own thread
// (with fewer helpers of its own): one photo's search keeps only one or two
// cores busy. Each holds its own picture's bytes (up to kMaxJpegReadBytes)
// and its own caches of candidates (kMaxJpegVerifyCacheBytes,
// kMaxJpegBlockDecodeCacheBytes, at most, and seldom a tenth of that).
inline constexpr unsigned kMaxJpegRepairsAtOnce = 4;
// Crypt sector size of a decrypted volume: real volumes use 512 to 4096
// bytes; each read allocates one sector, so a header must not name gigabytes.
inline constexpr uint64_t kMaxCryptSectorBytes = 64ull << 10;
// Nesting of the JSON text of a LUKS2 header: the real one is four levels
// deep; deeper text is refused before it is built into a value.
inline constexpr int kMaxLuks2JsonDepth = 32;

// exFAT volumes. The allocation bitmap read (one bit per cluster: 256 MiB
// covers 2^31 clusters, far past any real card or disk), the bytes of one
// directory (two million files of short names; more is damage or a loop),
// the largest cluster taken as real (the format stops at 32 MiB) and the
// directory levels below the root that are still read.
inline constexpr uint64_t kMaxExfatBitmapBytes = 256ull << 20;
inline constexpr uint64_t kMaxExfatDirBytes = 64ull << 20;
inline constexpr uint64_t kMaxExfatClusterBytes = 32ull << 20;
inline constexpr unsigned kMaxExfatDepth = 48;
// The up-case table read (65536 units of 2 bytes, stored whole: a writer
// compresses it to some 6 KiB).
inline constexpr uint64_t kMaxExfatUpcaseBytes = 128ull << 10;
// Pieces of free clusters a deleted file whose chain is gone is gathered
// from; past that it is no guess at all and the file is not listed.
inline constexpr uint64_t kMaxExfatGuessRuns = 65536;
// The search for the sets of lost folders: free clusters examined (2^22:
// the whole free space of a volume of up to 512 GiB formatted with its
// usual clusters, 128 KiB from 256 GiB down; 16 GiB of 4 KiB ones),
// clusters that look like part of a directory kept (and folder sets among
// them; 65536 clusters of 4 KiB hold some 2.7 million names), and trials of
// an unfinished set against a cluster's first entries.
inline constexpr uint64_t kMaxExfatLostProbeClusters = 1ull << 22;
inline constexpr uint64_t kMaxExfatLostDirClusters = 65536;
inline constexpr uint64_t kMaxExfatLinkTests = 1ull << 22;

// HFS+ volumes: catalog leaf nodes followed along their chain, nodes of the
// extents overflow file read, the journal searched for catalog node copies
// and the folder names joined into one path.
inline constexpr uint64_t kMaxHfsLeafNodes = 5'000'000;
inline constexpr uint64_t kMaxHfsOverflowNodes = 100'000;
inline constexpr uint64_t kMaxHfsJournalBytes = 1ull << 30;
inline constexpr unsigned kMaxHfsFolderDepth = 64;
// Metadata of found files: what one look at a file may read. A photo's EXIF
// block lies in its first 256 KiB; a PDF is examined in its first and last
// 96 KiB; a video's top-level boxes are visited up to 64 of them and its
// "moov" box read up to 4 MiB; an office file's end record is looked for in
// its last 66,000 bytes (the record and the longest comment), its directory
// read up to 8 MiB and 5,000 entries, and one member read and inflated up
// to 4 MiB in and out whatever its header claims.
inline constexpr uint64_t kMaxMetaPhotoBytes = 256 * 1024;
inline constexpr uint64_t kMetaPdfPartBytes = 96 * 1024;
inline constexpr unsigned kMaxMetaTopBoxes = 64;
inline constexpr uint64_t kMaxMetaMoovBytes = 4ull << 20;
inline constexpr uint64_t kZipTailBytes = 66'000;
inline constexpr uint64_t kMaxZipDirBytes = 8ull << 20;
inline constexpr uint64_t kMaxZipEntries = 5'000;
inline constexpr uint64_t kMaxZipMemberBytes = 4ull << 20;

// Software RAID. An md version-1 superblock's role table holds at most 1024
// entries (the 4 KiB superblock's bound); an array claiming more role slots
// is damage and is not assembled.
inline constexpr uint32_t kMaxMdRaidDisks = 1024;
// RAID parameter discovery tries every order of the disks, so its work grows
// with n!: six disks make 32,400 geometries (about a minute on one core);
// seven would make seven times as many. Above this the examiner gives the
// order.
inline constexpr unsigned kMaxRaidDiscoveryDisks = 6;
// RAID discovery's content checks read a bounded sample of each candidate
// volume (thousands of candidates are checked): at most this many folders,
// directory entries, B-tree nodes or headers per check, and at most this
// many bytes of one folder.
inline constexpr uint64_t kRaidCheckFolders = 64;
inline constexpr uint64_t kRaidCheckEntries = 600;
inline constexpr uint64_t kRaidCheckNodes = 48;
inline constexpr uint64_t kRaidCheckFolderBytes = 64 * 1024;
// Clusters of one folder's chain a check follows (each step one table read).
inline constexpr uint64_t kRaidCheckFolderClusters = 64;
// The largest piece a content check reads at once (a B-tree node, an
// up-case table, a folder's first cluster): larger fields are damage.
inline constexpr uint64_t kRaidCheckReadBytes = 1 << 20;
// The file check that tells apart geometries which read every structure
// alike reads at most this many live files, each of at most this many bytes
// (larger ones are passed over): it runs on a handful of candidates only.
inline constexpr uint64_t kRaidCheckFiles = 32;
inline constexpr uint64_t kRaidCheckFileBytes = 8 << 20;
// MFT records an NTFS file check reads while it looks for live files.
inline constexpr uint64_t kRaidCheckMftRecords = 4096;
// Reads written down for one candidate geometry's checks (contiguous reads
// are one): past this a geometry that reads them all alike is not told
// apart from the one that made them.
inline constexpr size_t kRaidTraceReads = 16384;
// Candidate geometries whose live files and structures discovery reads
// through the disks (each a few MiB at most), and the bytes it compares
// between two geometries where they place a read on other disks: for one
// pair, and in all (past these the geometries are taken as not told apart).
inline constexpr size_t kRaidEvaluations = 64;
inline constexpr uint64_t kRaidReplayBytes = 4ull << 20;
inline constexpr uint64_t kRaidReplayTotalBytes = 512ull << 20;
// A file a file system lists inside a volume read through a discovered RAID
// geometry keeps "alta" only when its own content checks whole: files up to
// this size are read whole for it (larger ones are not checked).
inline constexpr uint64_t kDiscoveredCheckBytes = 64 << 20;
// Rows of one long array read are gathered in batches of at most this many
// data bytes: the scratch for rebuilt rows' parity is at most as large.
inline constexpr uint64_t kRaidGatherBytesMax = 16ull << 20;
// SQLite files of found databases. Interior levels followed below a root
// (real trees are a handful deep), overflow pages of one cell, the largest
// payload taken (the format's own cap is 1 GiB, real rows are far smaller),
// the largest record header, warnings kept per walk, freeblocks followed on
// one page, deleted records gathered before the scan stops, and rows of one
// answered page.
inline constexpr unsigned kSqliteMaxDepth = 40;
inline constexpr uint64_t kSqliteMaxOverflowPages = 100'000;
inline constexpr uint64_t kSqliteMaxPayload = 256ull << 20;
inline constexpr uint64_t kSqliteMaxRecordHeader = 4096;
inline constexpr size_t kSqliteMaxWalkWarnings = 5;
inline constexpr unsigned kSqliteMaxFreeblocks = 2000;
inline constexpr size_t kSqliteMaxDeletedRows = 5000;
inline constexpr uint64_t kSqliteMaxPageRows = 1000;
// LVM2. Sections and lists of a metadata text nest a few levels deep; a
// hostile text of up to kMaxLvmTextBytes could nest millions deep and exhaust
// the stack, so deeper nesting fails the parse. One metadata copy is read
// whole into memory (the format's own ceiling). Mapping a volume group's
// logical volumes follows sub-volume names that a hostile text can make fan
// out exponentially (within the format's depth of 7): past this many mapping
// steps per group the rest of its volumes are refused.
inline constexpr unsigned kMaxLvmNesting = 64;
inline constexpr uint64_t kMaxLvmTextBytes = 16ull << 20;
inline constexpr uint64_t kMaxLvmMapSteps = 100'000;
// Storage assembly. A key file the examiner names is read whole as a secret:
// only a regular file up to cryptsetup's own default key-file limit, so that
// a device, /dev/zero or a FIFO can neither hang the request nor fill memory.
// Assembly passes: each takes one more level of a nested stack apart (md in
// partitions, LVM in md, encryption in LVM).
inline constexpr uint64_t kMaxUnlockKeyFileBytes = 8ull << 20;
inline constexpr unsigned kMaxAssemblyPasses = 4;

// XFS volumes. The directory walk reads at most this many inodes; of each
// directory extent at most this many blocks, and of one directory at most
// kMaxXfsDirBytes; extent records longer than kMaxXfsExtentBlocks blocks are
// damage (the format's own limit is 2^21 − 1). Directory data lies below
// kMaxXfsDirOffset of the directory (its leaf and free-index blocks above).
// Extent B+trees are read at most kMaxXfsBmbtDepth blocks deep, to at most
// kMaxXfsExtents records and kMaxXfsBmbtBlocks blocks per file (a tree whose
// nodes all point at the same block must not multiply its reads), and the
// AG B+trees' descent at most kMaxXfsAgTreeLevels levels (real trees have
// fewer than 10). Folders whose path would be longer than a path the system
// can open are not entered: a damaged tree nesting folders 200,000 deep would
// otherwise hold paths of quadratic total size.
inline constexpr uint64_t kMaxXfsPathBytes = 4096;
inline constexpr uint64_t kMaxXfsWalkInodes = 200'000;
inline constexpr uint64_t kMaxXfsDirExtentBlocks = 256;
inline constexpr uint64_t kMaxXfsDirBytes = 64ull << 20;
inline constexpr uint64_t kMaxXfsExtentBlocks = 1'048'576;
inline constexpr uint64_t kMaxXfsDirOffset = 1ull << 35;
inline constexpr unsigned kMaxXfsBmbtDepth = 7;
inline constexpr uint64_t kMaxXfsExtents = 1'000'000;
inline constexpr uint64_t kMaxXfsBmbtBlocks = 1u << 16;
inline constexpr uint32_t kMaxXfsAgTreeLevels = 32;
// The XFS log: at most kMaxXfsLogBytes of it are read (the format's own
// largest log is just under 2 GiB); a log record holds at most
// kMaxXfsLogRecordBytes of data (the format's largest record buffer); of a
// region reassembled from several operations only kMaxXfsLogRegionBytes are
// kept (an inode item's regions are at most an inode long); at most
// kMaxXfsLogTransactions transactions are followed at once (a few are open
// at a time in a real log) and the newest copy of at most kMaxXfsLogInodes
// inodes is kept; of the extent B+tree blocks the log holds (the lists of
// files with more extents than their inodes hold), at most
// kMaxXfsLogTreeBlocks copies of at most kMaxXfsLogRegionBytes each are kept.
inline constexpr uint64_t kMaxXfsLogBytes = 2ull << 30;
inline constexpr uint64_t kMaxXfsLogRecordBytes = 256u << 10;
inline constexpr size_t kMaxXfsLogRegionBytes = 4096;
inline constexpr size_t kMaxXfsLogTransactions = 1024;
inline constexpr size_t kMaxXfsLogInodes = 1'000'000;
inline constexpr size_t kMaxXfsLogTreeBlocks = 8192;
// Inode chunks freed whole leave the inode B+trees but keep their inodes:
// they are looked for by their inode magic at the chunk-aligned positions of
// free space, at most kMaxXfsChunkProbes positions per volume (8 GiB of free
// space at the usual 32 KiB alignment); a cut search is reported.
inline constexpr uint64_t kMaxXfsChunkProbes = 262'144;
// Directories found among the freed inodes whose blocks are read for names,
// and the depth of deleted folders followed up to a live one.
inline constexpr size_t kMaxXfsFreedDirs = 100'000;
inline constexpr unsigned kMaxXfsFreedDirDepth = 64;
// A deleted XFS file's extent records and recorded size are believed up to
// this many bytes of file: holes make a file larger than its blocks (and
// than the volume), but a record or size past this is damage.
inline constexpr uint64_t kMaxXfsFileBytes = 16ull << 40;
// Btrfs volumes. Levels below a tree's root that are read (depth 0 to this):
// real trees have at most 8, so anything deeper is damage or a loop.
inline constexpr unsigned kMaxBtrfsTreeDepth = 10;
// Folder names followed up from a deleted file before its path is cut there.
inline constexpr unsigned kMaxBtrfsPathNames = 64;
// Subvolumes followed up from a file's own to the top subvolume.
inline constexpr unsigned kMaxBtrfsSubvolumeDepth = 64;
// AFF4 volumes. A stream's chunk is 1 byte to 64 MiB (32 KiB in practice) and
// a stored chunk no longer than its chunk size plus what any of the volume's
// compressors can add; "information.turtle", a map's target list and entry
// table and one bevy's index are read whole only up to these sizes (a real
// index is 24 KiB, a real map a few thousand 28-byte entries). The members
// of one volume are listed up to the count a 32 TiB image in bevies of
// 64 MiB needs (a bevy and its index each, 2^20 in all, and the metadata);
// its directory is then about 120 MB, read in a second or two. The bevy
// indexes kept for reading are dropped when they pass their budget.
inline constexpr uint64_t kMaxAff4ChunkSize = 64ull << 20;
inline constexpr uint64_t kMaxAff4TurtleBytes = 16ull << 20;
inline constexpr uint64_t kMaxAff4IdxBytes = 16ull << 20;
inline constexpr uint64_t kMaxAff4MapBytes = 256ull << 20;
inline constexpr uint64_t kMaxAff4IndexBytes = 64ull << 20;
inline constexpr uint64_t kMaxAff4Members = (1u << 20) + 64;
inline constexpr uint64_t kMaxAff4IndexCacheBytes = 256ull << 20;
// DMG images. The property list holding the block tables is read whole;
// real lists are kilobytes to a few MiB. One chunk is decoded whole into
// memory: real images use 1 MiB or less, so both its decoded and its stored
// length above this are damage, refused before anything is allocated.
inline constexpr uint64_t kMaxDmgPlistBytes = 256ull << 20;
inline constexpr uint64_t kMaxDmgChunkBytes = 64ull << 20;

// BitLocker: an FVE metadata block's header and entries together; a larger
// declared size is damage and the block is not used.
inline constexpr uint32_t kMaxFveMetadataBytes = 1048576;
// Core Storage: the encrypted metadata blocks read (8192 bytes each).
inline constexpr uint64_t kMaxCoreStorageMetadataBlocks = 64;
// Core Storage: the crypto users (passphrase structures) tried per password.
// A Mac has a handful of FileVault users; each costs one PBKDF2 derivation
// per password, so a crafted context cannot multiply the unlock's work.
inline constexpr size_t kMaxCoreStorageCryptoUsers = 32;
// Rebuilt video indexes. Pictures one index may hold: 8,388,608 is about 38
// hours at 60 frames per second, far above any camera's clip, and keeps the
// index's tables (about 24 bytes a picture) well inside 32-bit box sizes; a
// crafted media area could otherwise claim one picture per 5 bytes, over a
// billion in 8 GiB. The boxes kept in front of the media data are copied into
// the rebuilt file as literal bytes: real ones (ftyp, free, uuid) are bytes
// to kilobytes.
inline constexpr uint64_t kMaxRebuiltSamples = 8ull << 20;
inline constexpr uint64_t kMaxRebuildPrefixBytes = 16ull << 20;
// Bytes a rebuild's resynchronisations may scan in all: 16 per byte of media
// data plus 64 MiB. Each resynchronisation scans up to 2 MiB for the next
// good unit; real damage costs about three times its own length, but a
// crafted run of lone plausible units every few bytes would cost 2 MiB per
// few bytes, days for a large carved video (the rebuild is not stoppable).
inline constexpr uint64_t kRebuildResyncScanPerByte = 16;
inline constexpr uint64_t kRebuildResyncScanBase = 64ull << 20;
// A donor's picture size is proven by reading a key picture's slice data:
// at most a picture of 139,264 macroblocks (8192x4352, the largest H.264
// level's frame) and 16 MiB of slices (a camera's key picture is well under
// 2 MiB).
inline constexpr uint64_t kMaxIntraCheckMbs = 139264;
inline constexpr uint64_t kMaxIntraCheckBytes = 16ull << 20;
// Carving a video whose media data box was never closed (size 0: the camera
// stopped recording): its length-prefixed units are followed to where they
// stop. A stretch of other data (an interleaved audio chunk: AAC about 1 KiB,
// 16-bit PCM at 48 kHz about 190 KiB a second) is stepped over when the units
// go on within 1 MiB; a lone picture's unit, with nothing to confirm it but
// its header, only within 64 KiB, where random data offers one about once in
// sixteen tries.
inline constexpr uint64_t kNalStreamGapBytes = 1ull << 20;
inline constexpr uint64_t kNalStreamLoneGapBytes = 64ull << 10;
// An image file's "meta" box (HEIF item list and locations) read to check
// its items' extents: real ones are a few KiB, with thumbnails' grids some
// tens; items in its location table looked at.
inline constexpr uint64_t kMaxHeifMetaBytes = 1ull << 20;
// Samples of one MP4 or QuickTime file checked against its media data (two
// hours of 60 frames a second with sound are under a million); an index
// listing more is not checked. Its index box is read whole up to the size
// below (a two-hour film's is a few MiB).
inline constexpr uint64_t kMaxCarveSamples = 4'000'000;
// Samples of one track whose bytes are read and checked: a longer track is
// checked at evenly spread samples.
inline constexpr uint64_t kMaxCarveCheckedSamples = 4096;
inline constexpr uint64_t kMaxCarveMoovBytes = 64ull << 20;
inline constexpr uint64_t kMaxHeifItems = 65536;
// APFS containers: object-map and file-system tree levels below the root
// that are still read (real trees are a few deep), volumes of one container
// looked at (the format allows 100), folder names joined into one path, and
// the window the stale-leaf pass reads the container in.
inline constexpr unsigned kMaxApfsOmapDepth = 8;
inline constexpr unsigned kMaxApfsTreeDepth = 10;
inline constexpr uint32_t kMaxApfsVolumes = 100;
inline constexpr unsigned kMaxApfsFolderDepth = 64;
inline constexpr uint64_t kApfsScanWindowBytes = 4ull << 20;

}  // namespace zelto::limits
