// The reference: the same records decoded and drawn on the page's main thread.
const canvas = document.getElementById('c');
const ctx = canvas.getContext('2d', { alpha: false, desynchronized: true });
const arrivals = new Map();
const samples = [];
let decoder = null;
let configured = '';
window.__samples = samples;
window.__start = (url) => {
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  // The scripted console streams once a session is asked for.
  ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: 'connect', ch: 0, code: '000000' }));
  ws.onmessage = (ev) => {
    if (typeof ev.data === 'string') return;
    const dv = new DataView(ev.data);
    const rec = new Uint8Array(ev.data, 4);
    const seq = dv.getUint32(8, true);
    const key = rec[1] & 1;
    const w = dv.getUint16(12, true);
    const h = dv.getUint16(14, true);
    arrivals.set(seq, performance.now());
    if (key && configured !== `${w}x${h}`) {
      decoder?.close();
      decoder = new VideoDecoder({
        output: (f) => {
          const s = f.timestamp / 1000;
          if (canvas.width !== f.displayWidth) canvas.width = f.displayWidth;
          if (canvas.height !== f.displayHeight) canvas.height = f.displayHeight;
          ctx.drawImage(f, 0, 0);
          f.close();
          const a = arrivals.get(s);
          arrivals.delete(s);
          if (a !== undefined) samples.push([s, a, performance.now()]);
        },
        error: (e) => console.error(e),
      });
      decoder.configure({ codec: 'avc1.42c02a', codedWidth: w, codedHeight: h, optimizeForLatency: true });
      configured = `${w}x${h}`;
    }
    if (decoder) decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: seq * 1000, data: rec.subarray(rec[3]) }));
  };
};
