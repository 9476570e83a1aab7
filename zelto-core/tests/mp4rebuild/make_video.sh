#!/bin/sh
# Builds one test video with ffmpeg: make_video.sh <name> <output>. The index
# (moov) stays at the end, where ffmpeg writes it unless asked otherwise.
set -eu
name=$1
out=$2
enc() { ffmpeg -nostdin -v error -y "$@"; }
case "$name" in
  h264-720)  # B-frames, 29.97 fps, several key frames
    enc -f lavfi -i testsrc2=size=1280x720:rate=30000/1001 -t 2 -pix_fmt yuv420p \
      -c:v libx264 -preset fast -x264-params bframes=3:keyint=24:min-keyint=24:scenecut=0 -f mp4 "$out" ;;
  h264-720-sibling)  # another clip of the same camera settings
    enc -f lavfi -i testsrc=size=1280x720:rate=30000/1001 -t 1 -pix_fmt yuv420p \
      -c:v libx264 -preset fast -x264-params bframes=3:keyint=24:min-keyint=24:scenecut=0 -f mp4 "$out" ;;
  h264-1080)  # coded as 1920x1088, cropped to 1080
    enc -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 1 -pix_fmt yuv420p \
      -c:v libx264 -preset veryfast -x264-params bframes=2:keyint=12 -f mp4 "$out" ;;
  h265-25)
    enc -f lavfi -i testsrc2=size=640x360:rate=25 -t 2 -pix_fmt yuv420p \
      -c:v libx265 -preset fast -x265-params log-level=error:keyint=20:bframes=3 -tag:v hvc1 -f mp4 "$out" ;;
  h265-25-sibling)
    enc -f lavfi -i testsrc=size=640x360:rate=25 -t 1 -pix_fmt yuv420p \
      -c:v libx265 -preset fast -x265-params log-level=error:keyint=20:bframes=3 -tag:v hvc1 -f mp4 "$out" ;;
  h264-inband)  # parameter sets repeated in the media data before each key frame
    enc -f lavfi -i testsrc2=size=640x360:rate=24 -t 1 -pix_fmt yuv420p \
      -c:v libx264 -preset fast -x264-params bframes=2:keyint=12:repeat-headers=1 -f mp4 "$out" ;;
  mov)
    enc -f lavfi -i testsrc2=size=640x480:rate=30 -t 2 -pix_fmt yuv420p \
      -c:v libx264 -preset fast -x264-params bframes=2:keyint=30 -f mov "$out" ;;
  h265-720-donor)  # the H.265 settings of h265-25 at another picture size
    enc -f lavfi -i testsrc2=size=1280x720:rate=25 -t 0.4 -pix_fmt yuv420p \
      -c:v libx265 -preset fast -x265-params log-level=error:keyint=20:bframes=3 -tag:v hvc1 -f mp4 "$out" ;;
  h264-aac)  # a camera's clip: video interleaved with AAC audio
    enc -f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 \
      -pix_fmt yuv420p -c:v libx264 -preset fast -x264-params bframes=2:keyint=30 -c:a aac -b:a 128k -ac 2 \
      -f mp4 "$out" ;;
  h264-aac-sibling|h264-aac-640|h264-aac-640-sibling)  # the settings of h264-aac: another clip, or 640x480
    size=320x240; src=testsrc
    case "$name" in h264-aac-640*) size=640x480; src=testsrc2 ;; esac
    case "$name" in *-sibling) src=smptebars ;; esac
    enc -f lavfi -i $src=size=$size:rate=30 -f lavfi -i sine=frequency=660:sample_rate=48000 -t 2 \
      -pix_fmt yuv420p -c:v libx264 -preset fast -x264-params bframes=2:keyint=30 -c:a aac -b:a 128k -ac 2 \
      -f mp4 "$out" ;;
  h264-slices)  # a camera that codes each picture as four slices
    enc -f lavfi -i testsrc2=size=640x480:rate=30 -t 1 -pix_fmt yuv420p \
      -c:v libx264 -preset fast -x264-params bframes=2:keyint=15:slices=4 -f mp4 "$out" ;;
  h265-aac)
    enc -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 \
      -pix_fmt yuv420p -c:v libx265 -preset fast -x265-params log-level=error:keyint=25:bframes=3 -tag:v hvc1 \
      -c:a aac -b:a 128k -ac 2 -f mp4 "$out" ;;
  *) echo "unknown video $name" >&2; exit 2 ;;
esac
