// Decodes an Annex B clip (access units split at their delimiters) at 30 pictures a second,
// over and over, and shows each picture the way the page asked.
let v, ctx, bctx, gl, wwriter, last = null, aus = [], next = 0, dec, shown = 0, rate = 30;
// The partial variant: the previous picture's planes, to find what changed.
let prev = null, cur = null, layout = null, busy = false, tiles = null;

function split(buf) {
  const b = new Uint8Array(buf), starts = [];
  for (let i = 0; i + 4 < b.length; i++)
    if (b[i] === 0 && b[i + 1] === 0 && b[i + 2] === 0 && b[i + 3] === 1 && (b[i + 4] & 31) === 9) starts.push(i);
  starts.push(b.length);
  const out = [];
  for (let k = 0; k + 1 < starts.length; k++) {
    const au = b.subarray(starts[k], starts[k + 1]);
    let key = false;
    for (let i = 0; i + 4 < au.length; i++)
      if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1 && (au[i + 3] & 31) === 5) { key = true; break; }
    out.push({ data: au, key });
  }
  return out;
}

function show(f) {
  if (v === 'wtrack') { wwriter.write(f); return; }
  if (v === 'track') { postMessage({ t: 'frame', frame: f }, [f]); return; }
  if (v === 'webgl') {
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, f);
    f.close();
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    return;
  }
  if (v === '2dpart' || v === '2dtiles') return partial(f);
  if (v === 'bitmap') {
    createImageBitmap(f).then((b) => { f.close(); bctx.transferFromImageBitmap(b); }, () => f.close());
    return;
  }
  if (ctx.canvas.width !== f.displayWidth) ctx.canvas.width = f.displayWidth;
  if (ctx.canvas.height !== f.displayHeight) ctx.canvas.height = f.displayHeight;
  ctx.drawImage(f, 0, 0);
  last?.close();
  last = f;
}

// Rows of the Y plane (and the chroma rows under them) that differ from the previous picture's,
// as one box; only that part of the picture is converted and drawn.
async function partial(f) {
  const w = f.displayWidth, h = f.displayHeight;
  if (busy) { f.close(); return; }
  busy = true;
  const ys = Math.ceil(w / 4) * 4, cs = Math.ceil(w / 8) * 4, ch = Math.ceil(h / 2);
  if (!layout) {
    layout = [{ offset: 0, stride: ys }, { offset: ys * h, stride: cs }, { offset: ys * h + cs * ch, stride: cs }];
    const size = ys * h + 2 * cs * ch;
    prev = new Uint32Array(size / 4); cur = new Uint32Array(size / 4);
  }
  const t0 = performance.now();
  await f.copyTo(cur, { rect: { x: 0, y: 0, width: w, height: h }, layout });
  const t1 = performance.now();
  let x0 = w, x1 = -1, y0 = h, y1 = -1;
  const rows = (off, stride, n, sx, sy) => {
    const words = stride / 4, base = off / 4;
    for (let y = 0; y < n; y++) {
      const r = base + y * words;
      let a = 0;
      while (a < words && cur[r + a] === prev[r + a]) a++;
      if (a === words) continue;
      let b = words - 1;
      while (cur[r + b] === prev[r + b]) b--;
      x0 = Math.min(x0, a * 4 * sx); x1 = Math.max(x1, (b * 4 + 4) * sx);
      y0 = Math.min(y0, y * sy); y1 = Math.max(y1, (y + 1) * sy);
    }
  };
  const first = !last;
  rows(0, ys, h, 1, 1); rows(layout[1].offset, cs, ch, 2, 2); rows(layout[2].offset, cs, ch, 2, 2);
  const t2 = performance.now();
  const t = prev; prev = cur; cur = t;
  if (tiles) {
    // Each tile takes the part of the box (or of the whole picture) that lies in it.
    const box = first ? [0, 0, w, h] : x1 > x0 ? [Math.max(0, (x0 - 2) & ~1), Math.max(0, (y0 - 2) & ~1), Math.min(w, x1 + 2), Math.min(h, y1 + 2)] : null;
    if (box) for (const t of tiles) {
      const a = Math.max(box[0], t.x) & ~1, b = Math.max(box[1], t.y) & ~1, c = Math.min(box[2], t.x + t.w), d = Math.min(box[3], t.y + t.h);
      if (c <= a || d <= b) continue;
      if (mode === 'put') t.ctx.putImageData(toRgba(prev, layout, a, b, c - a, d - b), a - t.x, b - t.y);
      else {
        const sub = new VideoFrame(f, { visibleRect: { x: a, y: b, width: c - a, height: d - b } });
        t.ctx.drawImage(sub, a - t.x, b - t.y);
        sub.close();
      }
    }
    const t3 = performance.now();
    prof[0] += t1 - t0; prof[1] += t2 - t1; prof[2] += t3 - t2; prof[3]++;
    last?.close(); last = f; busy = false;
    return;
  }
  if (ctx.canvas.width !== w) ctx.canvas.width = w;
  if (ctx.canvas.height !== h) ctx.canvas.height = h;
  if (first) { ctx.drawImage(f, 0, 0); }
  else if (x1 > x0) {
    x0 = Math.max(0, (x0 - 2) & ~1); y0 = Math.max(0, (y0 - 2) & ~1);
    x1 = Math.min(w, x1 + 2); y1 = Math.min(h, y1 + 2);
    if (mode === 'src') ctx.drawImage(f, x0, y0, x1 - x0, y1 - y0, x0, y0, x1 - x0, y1 - y0);
    else if (mode === 'put') ctx.putImageData(toRgba(prev, layout, x0, y0, x1 - x0, y1 - y0), x0, y0);
    else {
      const sub = new VideoFrame(f, { visibleRect: { x: x0, y: y0, width: x1 - x0, height: y1 - y0 } });
      ctx.drawImage(sub, x0, y0);
      sub.close();
    }
  }
  const t3 = performance.now();
  prof[0] += t1 - t0; prof[1] += t2 - t1; prof[2] += t3 - t2; prof[3]++;
  last?.close(); last = f; busy = false;
}
const prof = [0, 0, 0, 0];
let mode = '';
// BT.709 limited range to RGBA, for the box only.
function toRgba(planes, lay, x0, y0, w, h) {
  const bytes = new Uint8Array(planes.buffer);
  const img = new ImageData(w, h), d = img.data;
  for (let y = 0; y < h; y++) {
    const yr = lay[0].offset + (y0 + y) * lay[0].stride, cr = ((y0 + y) >> 1);
    const ur = lay[1].offset + cr * lay[1].stride, vr = lay[2].offset + cr * lay[2].stride;
    let o = y * w * 4;
    for (let x = 0; x < w; x++) {
      const Y = (bytes[yr + x0 + x] - 16) * 1.164384, cx = (x0 + x) >> 1;
      const U = bytes[ur + cx] - 128, V = bytes[vr + cx] - 128;
      d[o] = Y + 1.792741 * V; d[o + 1] = Y - 0.213249 * U - 0.532909 * V; d[o + 2] = Y + 2.112402 * U; d[o + 3] = 255;
      o += 4;
    }
  }
  return img;
}

function glSetup(canvas) {
  gl = canvas.getContext('webgl2', { alpha: false, antialias: false, depth: false, stencil: false, desynchronized: true });
  canvas.width = 1766; canvas.height = 994;
  const sh = (type, src) => { const s = gl.createShader(type); gl.shaderSource(s, src); gl.compileShader(s); return s; };
  const p = gl.createProgram();
  gl.attachShader(p, sh(gl.VERTEX_SHADER, `#version 300 es
out vec2 uv; void main(){ vec2 q = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2); uv = vec2(q.x * 0.5, 1.0 - q.y * 0.5); gl_Position = vec4(q * 2.0 - 1.0, 0, 1); }`));
  gl.attachShader(p, sh(gl.FRAGMENT_SHADER, `#version 300 es
precision mediump float; in vec2 uv; uniform sampler2D t; out vec4 o; void main(){ o = texture(t, uv); }`));
  gl.linkProgram(p); gl.useProgram(p);
  gl.bindVertexArray(gl.createVertexArray());
  const tex = gl.createTexture();
  gl.bindTexture(gl.TEXTURE_2D, tex);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  gl.viewport(0, 0, 1766, 994);
}

function feed() {
  if (next >= aus.length) { next = 0; }
  const au = aus[next];
  if (next === 0) { dec.reset(); dec.configure({ codec: 'avc1.42E028', optimizeForLatency: true }); }
  dec.decode(new EncodedVideoChunk({ type: au.key ? 'key' : 'delta', timestamp: next * 33333, data: au.data }));
  next++;
}

onmessage = async (e) => {
  const m = e.data;
  v = m.v;
  if (v === 'webgl') glSetup(m.canvas);
  else if (v === 'wtrack') {
    const probe = `VTG ${typeof VideoTrackGenerator} MSTG ${typeof MediaStreamTrackGenerator}`;
    try {
      const gen = typeof VideoTrackGenerator !== 'undefined' ? new VideoTrackGenerator() : new MediaStreamTrackGenerator({ kind: 'video' });
      wwriter = gen.writable.getWriter();
      const track = gen.track ?? gen;
      postMessage({ t: 'track', track }, [track]);
    } catch (err) { postMessage({ t: 'status', text: `${probe} ${err}` }); return; }
  }
  else if (v === 'bitmap') bctx = m.canvas.getContext('bitmaprenderer');
  else if (v === '2dtiles') tiles = m.tiles.map((t) => ({ ...t, ctx: t.canvas.getContext('2d', { alpha: false, desynchronized: true }) }));
  else if (v !== 'track') ctx = m.canvas.getContext('2d', { alpha: false, desynchronized: m.sync !== true });
  aus = split(await (await fetch(m.clip)).arrayBuffer());
  dec = new VideoDecoder({ output: (f) => { shown++; show(f); }, error: (err) => postMessage({ t: 'status', text: 'error ' + err }) });
  rate = m.rate || 30;
  mode = m.mode || '';
  const feeder = setInterval(feed, 1000 / rate);
  if (m.stop) setTimeout(() => clearInterval(feeder), m.stop * 1000);
  setInterval(() => postMessage({ t: 'status', text: `${v} ${shown} ` + prof.slice(0, 3).map((x) => (x / Math.max(1, prof[3])).toFixed(2)).join('/') }), m.status || 1000);
};
