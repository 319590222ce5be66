// One way of showing decoded pictures, picked by ?v=: the worker draws them on a transferred
// canvas (2d, bitmap, webgl), hands each frame to the page, which shows it through a video
// element fed by a track generator (track), or feeds a generator of its own (wtrack, where the
// worker has one). &paused leaves the video element paused; &stop=s stops the pictures after s
// seconds (what a still screen then costs).
const q = new URLSearchParams(location.search);
const v = q.get('v') || '2d';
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
  worker.postMessage({ t: 'start', v, clip: 'clip.h264', stop: Number(q.get('stop') || 0), rate: Number(q.get('rate') || 30) });
} else if (v === 'wtrack') {
  worker.postMessage({ t: 'start', v, clip: 'clip.h264' });
} else {
  const c = document.createElement('canvas');
  c.id = 'c';
  if (q.get('native') !== null) c.className = 'native';
  document.body.append(c);
  const off = c.transferControlToOffscreen();
  worker.postMessage({ t: 'start', v, clip: 'clip.h264', canvas: off, rate: Number(q.get('rate') || 30), mode: q.get('mode') || '', sync: q.get('sync') !== null }, [off]);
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
