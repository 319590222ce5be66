// Decodes an Annex B clip (access units split at their delimiters) at 30 pictures a second,
// over and over, and shows each picture the way the page asked.
let v, ctx, bctx, gl, wwriter, last = null, aus = [], next = 0, dec, shown = 0;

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
  else if (v !== 'track') ctx = m.canvas.getContext('2d', { alpha: false, desynchronized: true });
  aus = split(await (await fetch(m.clip)).arrayBuffer());
  dec = new VideoDecoder({ output: (f) => { shown++; show(f); }, error: (err) => postMessage({ t: 'status', text: 'error ' + err }) });
  const feeder = setInterval(feed, 1000 / 30);
  if (m.stop) setTimeout(() => clearInterval(feeder), m.stop * 1000);
  setInterval(() => postMessage({ t: 'status', text: `${v} ${shown}` }), 1000);
};
