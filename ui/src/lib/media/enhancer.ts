// GPU enlargement (Catmull-Rom bicubic with an anti-ringing clamp) and contrast-adaptive
// sharpening, through one WebGL2 context shared by every view of the worker.
import { PEAK, type EnhanceLevel, type Picture } from './render';

const VERT = `#version 300 es
precision highp float;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}`;

const UPSCALE = `#version 300 es
precision highp float;
uniform sampler2D src;
uniform vec2 srcSize;
uniform vec2 ratio;
out vec4 color;
void main() {
  vec2 pos = gl_FragCoord.xy * ratio;
  vec2 t1 = floor(pos - 0.5) + 0.5;
  vec2 f = pos - t1;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 t0 = (t1 - 1.0) / srcSize;
  vec2 t12 = (t1 + w2 / w12) / srcSize;
  vec2 t3 = (t1 + 2.0) / srcSize;
  vec3 c =
    (texture(src, vec2(t0.x, t0.y)).rgb * w0.x + texture(src, vec2(t12.x, t0.y)).rgb * w12.x + texture(src, vec2(t3.x, t0.y)).rgb * w3.x) * w0.y +
    (texture(src, vec2(t0.x, t12.y)).rgb * w0.x + texture(src, vec2(t12.x, t12.y)).rgb * w12.x + texture(src, vec2(t3.x, t12.y)).rgb * w3.x) * w12.y +
    (texture(src, vec2(t0.x, t3.y)).rgb * w0.x + texture(src, vec2(t12.x, t3.y)).rgb * w12.x + texture(src, vec2(t3.x, t3.y)).rgb * w3.x) * w3.y;
  ivec2 hi = textureSize(src, 0) - 1;
  ivec2 i = ivec2(floor(t1));
  vec3 a = texelFetch(src, clamp(i, ivec2(0), hi), 0).rgb;
  vec3 b = texelFetch(src, clamp(i + ivec2(1, 0), ivec2(0), hi), 0).rgb;
  vec3 d = texelFetch(src, clamp(i + ivec2(0, 1), ivec2(0), hi), 0).rgb;
  vec3 e = texelFetch(src, clamp(i + ivec2(1, 1), ivec2(0), hi), 0).rgb;
  c = clamp(c, min(min(a, b), min(d, e)), max(max(a, b), max(d, e)));
  color = vec4(c, 1.0);
}`;

const SHARPEN = `#version 300 es
precision highp float;
uniform sampler2D img;
uniform float peak;
out vec4 color;
const vec3 W = vec3(0.2126, 0.7152, 0.0722);
ivec2 hi;
vec3 px(ivec2 p) { return texelFetch(img, clamp(p, ivec2(0), hi), 0).rgb; }
float lum(ivec2 p) { return dot(px(p), W); }
void main() {
  ivec2 size = textureSize(img, 0);
  hi = size - 1;
  ivec2 q = ivec2(gl_FragCoord.xy);
  ivec2 p = ivec2(q.x, size.y - 1 - q.y);
  vec3 rgb = px(p);
  float e = dot(rgb, W);
  float a = lum(p + ivec2(-1, -1)), b = lum(p + ivec2(0, -1)), c = lum(p + ivec2(1, -1));
  float d = lum(p + ivec2(-1, 0)), f = lum(p + ivec2(1, 0));
  float g = lum(p + ivec2(-1, 1)), h = lum(p + ivec2(0, 1)), i = lum(p + ivec2(1, 1));
  float mn = min(min(min(d, e), min(f, b)), h);
  mn = mn + min(min(mn, a), min(min(c, g), i));
  float mx = max(max(max(d, e), max(f, b)), h);
  mx = mx + max(max(mx, a), max(max(c, g), i));
  float amp = sqrt(clamp(min(mn, 2.0 - mx) / max(mx, 0.00001), 0.0, 1.0));
  float w = amp * peak;
  float l = (e + w * (b + d + f + h)) / (1.0 + 4.0 * w);
  color = vec4(clamp(rgb + (l - e), 0.0, 1.0), 1.0);
}`;

class Enhancer {
  readonly canvas: OffscreenCanvas;
  private readonly gl: WebGL2RenderingContext;
  private readonly up: WebGLProgram;
  private readonly sharp: WebGLProgram;
  private readonly u: Record<string, WebGLUniformLocation | null>;
  private readonly srcTex: WebGLTexture;
  private readonly midTex: WebGLTexture;
  private readonly fb: WebGLFramebuffer;
  private mid = { w: 0, h: 0 };
  readonly limit: number;

  constructor() {
    this.canvas = new OffscreenCanvas(16, 16);
    const gl = this.canvas.getContext('webgl2', {
      alpha: false,
      antialias: false,
      depth: false,
      stencil: false,
      premultipliedAlpha: false,
      preserveDrawingBuffer: false,
    });
    if (!gl) throw new Error('no WebGL2');
    this.gl = gl;
    const vs = this.shader(gl.VERTEX_SHADER, VERT);
    this.up = this.program(vs, this.shader(gl.FRAGMENT_SHADER, UPSCALE));
    this.sharp = this.program(vs, this.shader(gl.FRAGMENT_SHADER, SHARPEN));
    this.u = {
      src: gl.getUniformLocation(this.up, 'src'),
      srcSize: gl.getUniformLocation(this.up, 'srcSize'),
      ratio: gl.getUniformLocation(this.up, 'ratio'),
      img: gl.getUniformLocation(this.sharp, 'img'),
      peak: gl.getUniformLocation(this.sharp, 'peak'),
    };
    this.srcTex = this.texture(gl.LINEAR);
    this.midTex = this.texture(gl.NEAREST);
    const fb = gl.createFramebuffer();
    if (!fb) throw new Error('no framebuffer');
    this.fb = fb;
    this.limit = Math.min(gl.getParameter(gl.MAX_TEXTURE_SIZE), gl.getParameter(gl.MAX_RENDERBUFFER_SIZE));
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.bindVertexArray(gl.createVertexArray());
  }

  lost(): boolean {
    return this.gl.isContextLost();
  }

  render(pic: Picture, W: number, H: number, level: EnhanceLevel): OffscreenCanvas | null {
    const gl = this.gl;
    const sw = pic.displayWidth;
    const sh = pic.displayHeight;
    if (W > this.limit || H > this.limit || sw > this.limit || sh > this.limit) return null;
    if (this.canvas.width !== W) this.canvas.width = W;
    if (this.canvas.height !== H) this.canvas.height = H;
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.srcTex);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, gl.RGBA, gl.UNSIGNED_BYTE, pic as unknown as TexImageSource);
    let input = this.srcTex;
    if (W !== sw || H !== sh) {
      if (this.mid.w !== W || this.mid.h !== H) {
        gl.bindTexture(gl.TEXTURE_2D, this.midTex);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA8, W, H, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
        gl.bindFramebuffer(gl.FRAMEBUFFER, this.fb);
        gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, this.midTex, 0);
        this.mid = { w: W, h: H };
      }
      gl.bindTexture(gl.TEXTURE_2D, this.srcTex);
      gl.bindFramebuffer(gl.FRAMEBUFFER, this.fb);
      gl.viewport(0, 0, W, H);
      gl.useProgram(this.up);
      gl.uniform1i(this.u.src, 0);
      gl.uniform2f(this.u.srcSize, sw, sh);
      gl.uniform2f(this.u.ratio, sw / W, sh / H);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
      input = this.midTex;
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.bindTexture(gl.TEXTURE_2D, input);
    gl.viewport(0, 0, W, H);
    gl.useProgram(this.sharp);
    gl.uniform1i(this.u.img, 0);
    gl.uniform1f(this.u.peak, PEAK[level]);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    if (gl.isContextLost()) throw new Error('WebGL context lost');
    return this.canvas;
  }

  private shader(type: number, src: string): WebGLShader {
    const gl = this.gl;
    const s = gl.createShader(type);
    if (!s) throw new Error('shader: none');
    gl.shaderSource(s, src);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS) && !gl.isContextLost()) {
      throw new Error('shader: ' + gl.getShaderInfoLog(s));
    }
    return s;
  }

  private program(vs: WebGLShader, fs: WebGLShader): WebGLProgram {
    const gl = this.gl;
    const p = gl.createProgram();
    if (!p) throw new Error('program: none');
    gl.attachShader(p, vs);
    gl.attachShader(p, fs);
    gl.linkProgram(p);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS) && !gl.isContextLost()) {
      throw new Error('program: ' + gl.getProgramInfoLog(p));
    }
    return p;
  }

  private texture(filter: number): WebGLTexture {
    const gl = this.gl;
    const t = gl.createTexture();
    if (!t) throw new Error('no texture');
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return t;
  }
}

/** The shader sources, for checks of the passes on their own. */
export const ENHANCER_SHADERS = { vert: VERT, upscale: UPSCALE, sharpen: SHARPEN };

let current: Enhancer | null = null;
let failures = 0;

export function enhancerFailures(): number {
  return failures;
}

/** The worker-wide entry point; null means the caller scales by itself. */
export function enhancePicture(pic: Picture, w: number, h: number, level: EnhanceLevel): OffscreenCanvas | null {
  if (failures >= 3 || typeof OffscreenCanvas === 'undefined') return null;
  try {
    if (!current || current.lost()) current = new Enhancer();
    const out = current.render(pic, w, h, level);
    failures = 0;
    return out;
  } catch (e) {
    current = null;
    failures++;
    if (failures === 3) console.warn("picture enhancement unavailable, using the browser's scaling", e);
    return null;
  }
}
