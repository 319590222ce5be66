#!/bin/bash
# A/B of the ways to show decoded pictures in the console's browser, same flags as the console
# window: each variant in a fresh browser on its own 1920x1080 display, CPU per thread over
# `secs` after a warm-up.
#   run.sh clip.h264 outdir "2d track bitmap" [rounds] [secs]
# The clip: Annex B H.264 with access unit delimiters, e.g. scrolling text made with ffmpeg's
# drawtext and libx264 (-profile:v baseline -bf 0 -x264-params aud=1 -f h264) at 1766x994.
# Variants: 2d (whole pictures on a canvas), 2dpart (only the box that changed, &mode=sub as a
# cropped frame, src with a source rectangle, put converted here), 2dtiles (the same on a grid of
# &tiles=N x N canvases), track, wtrack, bitmap, webgl, and none (a page showing nothing: the
# browser's own cost with the console's switches). AB_FLAGS adds browser flags, AB_WARM sets the
# seconds before measuring (default 6), AB_QUERY the page's options (&rate=N pictures a second,
# &native for the picture at its own size, &paused, &stop=s, &sync for a canvas that isn't
# desynchronized, &status=ms between the title's counts, default 1000: with secs a multiple of it
# the counts stay exact and the title's own cost leaves the figures). The page's title ends with
# the worker's milliseconds a picture to copy, compare and draw (2dpart, 2dtiles). Each variant's
# page title counts the pictures shown.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
clip=$1 out=$2 variants=$3 rounds=${4:-2} secs=${5:-15}
mkdir -p "$out"
www=$(mktemp -d) && cp "$here"/index.html "$here"/page.js "$here"/worker.js "$www"/ && cp "$clip" "$www/clip.h264"
disp=:61
Xvfb $disp -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 & xvfb=$!
python3 -m http.server 18765 --bind 127.0.0.1 --directory "$www" >/dev/null 2>&1 & http=$!
trap 'kill $xvfb $http 2>/dev/null; rm -rf "$www"' EXIT
sleep 1
for r in $(seq "$rounds"); do
  for v in $variants; do
    prof=$(mktemp -d)
    DISPLAY=$disp chromium --no-sandbox --test-type --user-data-dir="$prof" --incognito --no-first-run \
      --no-default-browser-check --disable-background-networking --disable-component-update --disable-sync \
      --disable-default-apps --disable-extensions --disable-breakpad --noerrdialogs --password-store=basic \
      --autoplay-policy=no-user-gesture-required ${AB_FLAGS:-} --window-size=1920,1080 --window-position=0,0 \
      --app="http://127.0.0.1:18765/index.html?v=$v${AB_QUERY:-}" >"$out/chromium-$v-$r.log" 2>&1 &
    pid=$!
    sleep "${AB_WARM:-6}"
    title() { DISPLAY=$disp xdotool search --name "^$v [0-9]" getwindowname 2>/dev/null | head -1 | cut -d' ' -f2; }
    a=$(title)
    threads=$(python3 "$here/../threads.py" $pid "$secs")
    b=$(title)
    full=$(DISPLAY=$disp xdotool search --name "^$v [0-9]" getwindowname 2>/dev/null | head -1)
    { echo "load $(cut -d' ' -f1-3 /proc/loadavg)"; echo "$v: $(( (${b:-0} - ${a:-0}) / secs )) pictures a second ($full)";
      echo "$threads"; } >"$out/$v-$r.txt"
    DISPLAY=$disp import -window root "$out/$v-$r.png" 2>/dev/null || true
    kill $pid; wait $pid 2>/dev/null || true
    rm -rf "$prof" 2>/dev/null || true
    head -5 "$out/$v-$r.txt"
  done
done
