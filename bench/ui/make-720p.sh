#!/usr/bin/env bash
# 12 s of 720p30 screen-like content as Constrained Baseline Annex-B H.264, an AUD and the
# parameter sets in every key frame, as the host sends it.
set -euo pipefail
out=${1:?output file}
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" -t 12 -pix_fmt yuv420p \
  -c:v libx264 -profile:v baseline -preset veryfast -tune zerolatency -g 60 -bf 0 -b:v 3M \
  -x264-params aud=1:repeat-headers=1 -bsf:v h264_mp4toannexb -f h264 "$out"
