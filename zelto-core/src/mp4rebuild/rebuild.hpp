#pragma once
// Rebuilding the index of a carved MP4/MOV/M4V/3GP video whose moov box was
// lost: the media data's length-prefixed H.264 or H.265 units are walked,
// damaged stretches skipped, units grouped into one sample per picture with
// key flags, timing and composition offsets, and a new moov written. The
// result says how to assemble the playable file from pieces; nothing is
// written here. The stretches the walk steps over between pictures are
// interleaved audio chunks: given a donor whose index has an AAC track, they
// are read as its frames and get a track of their own. Audio that does not
// read so stays in the file, with no track pointing at it.

#include <cstdint>
#include <optional>
#include <vector>

#include "mp4rebuild/codec_config.hpp"
#include "mp4rebuild/moov_writer.hpp"
#include "mp4rebuild/nal.hpp"
#include "source/byte_source.hpp"

namespace zelto {

// The rebuilt file is, in order: prefix_len bytes at the video's start; a
// 16-byte mdat header (size field 1, "mdat", 64-bit size payload_end −
// payload_start + 16); the source bytes [payload_start, payload_end); moov.
struct RebuiltVideo {
  Bytes moov;
  uint64_t prefix_len = 0;
  uint64_t payload_start = 0;
  uint64_t payload_end = 0;
  uint64_t frame_count = 0;
  double fps = 0;
  uint32_t width = 0, height = 0;
  VideoKind kind = VideoKind::H264;
  uint64_t audio_frames = 0;  // AAC frames of the sound track; 0: none written
};

// The video at [start, start + length) of the source, rebuilt with its own
// parameter sets or, given a donor, with the donor's first. Nothing when the
// boxes before the media data are not a video's, the codec is not told, a read
// fails, fewer than 2 pictures remain, the pictures exceed the sample cap, or
// no usable SPS and PPS are at hand; and, given a donor, when its parameter
// sets are not proven to be the video's: its slice headers must read under
// them, and its picture size must show (H.265: a whole picture's entry
// points; H.264: a key picture's slice data read through codes exactly the
// SPS's macroblocks, which only CABAC pictures without I_PCM can show).
// The sound is kept when the donor has an AAC track and every stretch
// stepped over between continuing pictures reads whole as its frames (a
// stretch that does not would leave a hole that puts the rest out of step),
// and the frames last as long as the pictures, give or take a chunk and 4 %
// (another sampling rate's frames read alike). The edit list of the donor's
// track gives the encoder's delay. Never throws.
std::optional<RebuiltVideo> rebuild_mp4(const ByteSource& src, uint64_t start, uint64_t length,
                                        const CodecConfig* donor = nullptr);

// Units of the kind's header shape counted from the payload start (in its
// first 64 KiB), for telling H.264 from H.265.
uint64_t count_leading_units(const ByteSource& src, uint64_t payload_start, VideoKind kind);

std::optional<AvcSpsInfo> first_parsed_avc_sps(const std::vector<Bytes>& units);
std::optional<HevcSpsInfo> first_parsed_hevc_sps(const std::vector<Bytes>& units);

// The 16-byte mdat header of a rebuilt file.
Bytes rebuilt_mdat_header(const RebuiltVideo& video);

}  // namespace zelto
