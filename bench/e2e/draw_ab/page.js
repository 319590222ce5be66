// One way of showing decoded pictures, picked by ?v=: the worker draws them on a transferred
// canvas (2d, bitmap, webgl), hands each frame to the page, which shows it through a video
// element fed by a track generator (track), or feeds a generator of its own (wtrack, where the
// worker has one). &paused leaves the video element paused; &stop=s stops the pictures after s
// seconds (what a still screen then costs); none shows nothing (what the browser costs by itself).
const q = new URLSearchParams(location.search);
const v = q.get('v') || '2d';
// How often the title shows the count (ms): a title change costs the browser's own process work.
const status = Number(q.get('status') || 1000);
const worker = new Worker('worker.js', { type: 'module' });
let writer = null;
if (v === 'track') {
  const gen = new MediaStreamTrackGenerator({ kind: 'video' });
  writer = gen.writable.getWriter();
  const el = document.createElement('video');
  el.id = 'v';
  el.muted = true;
  el.autoplay = q.get('paused') === null;
  el.srcObject = new MediaStream([gen]);
  if (q.get('native') !== null) el.className = 'native';
  document.body.append(el);
  worker.postMessage({ t: 'start', v, clip: 'clip.h264', status, stop: Number(q.get('stop') || 0), rate: Number(q.get('rate') || 30) });
} else if (v === 'wtrack') {
  worker.postMessage({ t: 'start', v, clip: 'clip.h264' });
} else if (v === '2dtiles') {
  // A grid of canvases over the picture: a box drawn touches only the tiles it covers.
  const n = Number(q.get('tiles') || 4), W = 1766, H = 994, canvases = [];
  const grid = document.createElement('div');
  grid.style.cssText = `position:relative;width:${W}px;height:${H}px`;
  for (let ty = 0; ty < n; ty++)
    for (let tx = 0; tx < n; tx++) {
      const x = Math.floor((tx * W) / n), y = Math.floor((ty * H) / n);
      const w = Math.floor(((tx + 1) * W) / n) - x, h = Math.floor(((ty + 1) * H) / n) - y;
      const c = document.createElement('canvas');
      c.width = w; c.height = h;
      c.style.cssText = `position:absolute;left:${x}px;top:${y}px;width:${w}px;height:${h}px`;
      grid.append(c);
      canvases.push({ x, y, w, h, canvas: c.transferControlToOffscreen() });
    }
  document.body.append(grid);
  worker.postMessage({ t: 'start', v, clip: 'clip.h264', status, tiles: canvases, rate: Number(q.get('rate') || 30), mode: q.get('mode') || '' }, canvases.map((t) => t.canvas));
} else if (v === 'none') {
  document.title = 'none 0';
} else {
  const c = document.createElement('canvas');
  c.id = 'c';
  if (q.get('native') !== null) c.className = 'native';
  document.body.append(c);
  const off = c.transferControlToOffscreen();
  worker.postMessage({ t: 'start', v, clip: 'clip.h264', status, canvas: off, rate: Number(q.get('rate') || 30), mode: q.get('mode') || '', sync: q.get('sync') !== null }, [off]);
}
worker.onmessage = (e) => {
  const m = e.data;
  if (m.t === 'frame') writer.write(m.frame);
  else if (m.t === 'track') {
    const el = document.createElement('video');
    el.id = 'v';
    el.muted = true;
    el.autoplay = true;
    el.srcObject = new MediaStream([m.track]);
    document.body.append(el);
  } else if (m.t === 'status') document.title = m.text;
};
