// Ondel in the browser: water over a picture, a video or a camera, in a
// <canvas> or under any element of a page, the same water as the desktop
// window's and ondel-render's, bit for bit. The engine runs in WebAssembly
// (ondel-simd.wasm where the browser has WebAssembly SIMD, else ondel.wasm,
// both beside this file), over StreamRipples, the core every surface taking
// frames shares; this module decodes and lays out the frames, keeps the
// time and draws.
//
// A still picture is stepped on the window's schedule: a frame every 50 ms
// of performance.now(), drawn on the requestAnimationFrame after it falls
// due, each handed to the engine with its time on that 50 ms grid. Frames
// that fall due while the page is busy merge into one, as the window's
// timer ticks do; a hidden page pauses.
//
// A video is stepped once for each frame it shows (requestVideoFrameCallback
// where the browser has it, else on each animation frame that shows a new
// one), each handed to the engine at the video's own time, which keeps the
// drops' pace: a paused video holds the water still, a seek starts it
// afresh, a loop goes on.
//
// Its types are ondel.d.ts's, which `make test` checks it against.

/**
 * @import { AttachOptions, DropRule, DropsFrom, Fit, Picture, RipplesOptions, Source, WaterOptions, WasmSource }
 *   from './ondel.js'
 */

/**
 * The engine module's exports (ondel_wasm.cpp): addresses are numbers,
 * read unsigned (`>>> 0`).
 * @typedef {object} Engine
 * @property {WebAssembly.Memory} memory
 * @property {() => void} _initialize
 * @property {() => number} ondel_frame_tick_ms
 * @property {() => number} ondel_back_color
 * @property {(setting: number) => number} ondel_names
 * @property {(fit: number, w: number, h: number, W: number, H: number) => number} ondel_fit_place
 * @property {() => number} ondel_max_water_scale
 * @property {() => number} ondel_water_scale_values
 * @property {(width: number, height: number, scale: number) => number} ondel_size_problem
 * @property {(width: number, height: number, seedLow: number, seedHigh: number, drops: number, from: number,
 *   scale: number, light: number) => number} ondel_create
 * @property {(water: number) => number} ondel_water_scale
 * @property {(water: number) => number} ondel_light
 * @property {(water: number) => void} ondel_destroy
 * @property {(water: number) => number} ondel_source
 * @property {(water: number) => number} ondel_frame
 * @property {(water: number, micros: number) => void} ondel_step
 * @property {(water: number) => void} ondel_restart
 * @property {(water: number, x: number, y: number) => void} ondel_drop_at
 * @property {(water: number) => number} ondel_frame_hash
 * @property {() => number} ondel_kernel
 */

// The settings ondel_names lists the names of.
const DROP_RULES = 0, DROPS_FROM = 1, LIGHT = 2, FITS = 3;

// A module of one function using a SIMD instruction: valid where the
// browser has WebAssembly SIMD.
const SIMD_PROBE = new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11,
]);

const hasWebAssembly = typeof WebAssembly === 'object' && WebAssembly !== null;

/** Whether this browser runs WebAssembly SIMD, and so the SIMD build. */
export const simd = hasWebAssembly && WebAssembly.validate(SIMD_PROBE);

// Pictures are decoded as the desktop decodes them: the colours the file
// holds, with no colour profile applied.
/** @type {ImageBitmapOptions} */
const DECODE = { colorSpaceConversion: 'none', premultiplyAlpha: 'none' };

const CORS = 'serve it with CORS headers (Access-Control-Allow-Origin) and set crossorigin="anonymous" on its ' +
  '<img> or <video>, or serve it from this page\'s origin';

/**
 * An error for a URL the browser would not fetch: on another origin, most
 * likely served without CORS headers.
 * @param {string} url
 * @param {unknown} error
 */
function fetchError(url, error) {
  const where = typeof location === 'undefined' ? null : new URL(url, location.href);
  if (where && where.origin !== location.origin && where.protocol.startsWith('http')) {
    return new Error(`ondel: cannot load ${url}: it is on another origin, whose files a page may read only when ` +
                     `they come with CORS headers: ${CORS}`);
  }
  return new Error(`ondel: cannot load ${url} (${String(error)}): check that the address is right and the server up`);
}

/**
 * The error for pixels the browser will not hand over.
 * @param {string} what
 */
function taintedError(what) {
  return new Error(`ondel: the ${what} comes from another origin without leave to read its pixels: ${CORS}`);
}

/** @type {Map<string, Promise<WebAssembly.Module>>} */
const compiled = new Map();  // module URL -> the module compiled

/** @param {WasmSource | undefined} wasm */
function compile(wasm) {
  if (!hasWebAssembly) {
    throw new Error('ondel: this browser has no WebAssembly, which the water runs in: use a browser of 2021 or ' +
                    'later, with WebAssembly not turned off');
  }
  if (wasm instanceof WebAssembly.Module) return Promise.resolve(wasm);
  if (wasm instanceof ArrayBuffer || ArrayBuffer.isView(wasm)) return WebAssembly.compile(/** @type {BufferSource} */ (wasm));
  const url = String(wasm ?? (simd ? new URL('./ondel-simd.wasm', import.meta.url) : new URL('./ondel.wasm', import.meta.url)));
  if (url.startsWith('file:')) {
    throw new Error(`ondel: cannot fetch ${url}: give the module's bytes as the wasm option, for example under node ` +
                    "wasm: await readFile(new URL(import.meta.resolve('ondel/ondel-simd.wasm')))");
  }
  let module = compiled.get(url);
  if (!module) {
    // By its bytes rather than compileStreaming, which needs the server to
    // say application/wasm: any static server will do.
    module = fetch(url)
      .catch((error) => { throw fetchError(url, error); })
      .then((response) => {
        if (!response.ok) {
          throw new Error(`ondel: cannot load ${url}: ${response.status} ${response.statusText}: serve ` +
                          'ondel.wasm and ondel-simd.wasm beside ondel.js, or give the wasm option');
        }
        return response.arrayBuffer();
      })
      .then((bytes) => WebAssembly.compile(bytes));
    module.catch(() => compiled.delete(url));  // a later call tries again
    compiled.set(url, module);
  }
  return module;
}

/**
 * A zero-terminated string in the module's memory.
 * @param {Engine} exports
 * @param {number} at
 */
function readText(exports, at) {
  const bytes = new Uint8Array(exports.memory.buffer, at >>> 0);
  return new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
}

/**
 * "auto, design or steady"
 * @param {string[]} names
 */
function nameList(names) {
  return names.length < 2 ? names.join('') : `${names.slice(0, -1).join(', ')} or ${names.at(-1)}`;
}

/**
 * The place of `name` among the setting's names, which the engine gives.
 * @param {Engine} exports
 * @param {number} setting
 * @param {string} name
 * @param {string} what
 */
function findName(exports, setting, name, what) {
  const names = readText(exports, exports.ondel_names(setting)).split('\n');
  const found = names.indexOf(name);
  if (found < 0) throw new RangeError(`ondel: no ${what} "${name}": ${nameList(names)}`);
  return found;
}

/**
 * A seed as two 32-bit halves; without one, a random seed.
 * @param {number | bigint | undefined} seed
 * @returns {[number, number]}
 */
function seedHalves(seed) {
  if (seed === undefined || seed === null) {
    const [low, high] = crypto.getRandomValues(new Uint32Array(2));
    return [low, high];
  }
  let value;
  try {
    value = BigInt(seed);
  } catch {
    throw new RangeError(`ondel: the seed ${seed} is not a whole number: give one from 0 to 2^64 - 1`);
  }
  if (value < 0n || value >= 2n ** 64n) throw new RangeError(`ondel: the seed ${seed} is not within 0 .. 2^64 - 1`);
  return [Number(value & 0xffffffffn), Number(value >> 32n)];
}

/**
 * The water without a page: the engine in a WebAssembly instance of its
 * own, over frames in its memory. Fill `source` (RGBA, top row first),
 * then each `step` writes the next frame into `frame`. Runs anywhere
 * WebAssembly does, node included.
 */
export class Water {
  /** @type {Engine | null} */
  #exports;
  #water;
  #width;
  #height;
  #seed;
  #kernel;
  #frameTick;
  #background;
  /** @type {Uint8ClampedArray<ArrayBuffer>} */
  #source;
  /** @type {Uint8ClampedArray<ArrayBuffer>} */
  #frame;

  /**
   * @param {WaterOptions} options
   * @returns {Promise<Water>}
   */
  static async create({ width, height, seed, drops = 'auto', dropsFrom = 'rain', waterScale = 'auto', light = 'auto',
                       wasm }) {
    if (!Number.isSafeInteger(width) || !Number.isSafeInteger(height)) {
      throw new RangeError(`ondel: ${width}x${height} is no size for the water: width and height must be whole numbers`);
    }
    const [low, high] = seedHalves(seed);
    const module = await compile(wasm);
    /** @type {WebAssembly.Memory | undefined} */
    let memory;
    const instance = await WebAssembly.instantiate(module, {
      env: { emscripten_notify_memory_growth() {} },  // views are made anew when the memory grows
      wasi_snapshot_preview1: {
        // The clock's seed, which a seed given here spares.
        /** @type {(id: number, precision: bigint, at: number) => number} */
        clock_time_get(id, precision, at) {
          new DataView(/** @type {WebAssembly.Memory} */ (memory).buffer).setBigUint64(at, BigInt(Date.now()) * 1000000n, true);
          return 0;
        },
        /** @param {number} status */
        proc_exit(status) {
          throw new WebAssembly.RuntimeError(`ondel: the engine stopped (${status})`);
        },
      },
    });
    const exports = /** @type {Engine} */ (/** @type {unknown} */ (instance.exports));
    memory = exports.memory;
    exports._initialize();
    // The water's rules come from the engine's own module.
    const scale = waterScale === 'auto' ? 0 : waterScale;
    if (!Number.isInteger(scale) || scale < 0 || scale > exports.ondel_max_water_scale() ||
        (scale === 0 && waterScale !== 'auto')) {
      throw new RangeError(`ondel: waterScale takes ${readText(exports, exports.ondel_water_scale_values())}, ` +
                           `not ${JSON.stringify(waterScale)}`);
    }
    const problem = readText(exports, exports.ondel_size_problem(width, height, scale));
    if (problem) throw new RangeError(`ondel: ${problem}: give a smaller width and height`);
    const rule = findName(exports, DROP_RULES, drops, 'drop rule');
    const from = findName(exports, DROPS_FROM, dropsFrom, 'source of drops');
    const lit = findName(exports, LIGHT, light, 'light');
    let water;
    try {
      water = exports.ondel_create(width, height, low, high, rule, from, scale, lit) >>> 0;
    } catch (error) {
      throw new RangeError(`ondel: not enough memory for water of ${width}x${height} (${String(error)}): ` +
                           'give a smaller width and height');
    }
    if (water === 0) throw new RangeError(`ondel: the engine refused a size of ${width}x${height}`);
    return new Water(exports, water, width, height, (BigInt(high) << 32n) | BigInt(low));
  }

  /**
   * Made by `Water.create` only.
   * @private
   * @param {Engine} exports
   * @param {number} water
   * @param {number} width
   * @param {number} height
   * @param {bigint} seed
   */
  constructor(exports, water, width, height, seed) {
    this.#exports = exports;
    this.#water = water;
    this.#width = width;
    this.#height = height;
    this.#seed = seed;
    this.#kernel = readText(exports, exports.ondel_kernel());
    this.#frameTick = exports.ondel_frame_tick_ms();
    this.#background = `#${(exports.ondel_back_color() >>> 0).toString(16).padStart(6, '0')}`;
    this.#source = this.#frame = new Uint8ClampedArray(0);
    this.#view();
  }

  // Views of the engine's memory, made anew should it have grown.
  #view() {
    const exports = this.#live();
    if (this.#source.byteLength > 0) return;
    const bytes = 4 * this.#width * this.#height;
    this.#source = new Uint8ClampedArray(exports.memory.buffer, exports.ondel_source(this.#water) >>> 0, bytes);
    this.#frame = new Uint8ClampedArray(exports.memory.buffer, exports.ondel_frame(this.#water) >>> 0, bytes);
  }

  #live() {
    if (!this.#exports) throw new Error('ondel: the water was destroyed: make another with Water.create');
    return this.#exports;
  }

  /** Width and height in pixels. */
  get width() {
    this.#live();
    return this.#width;
  }
  get height() {
    this.#live();
    return this.#height;
  }
  /** The seed: the same seed, size, frames and frame times give the same frames. */
  get seed() {
    this.#live();
    return this.#seed;
  }
  /** The water's scale: pixels a cell of its field spans across and down, as asked or chosen for the size. */
  get waterScale() {
    return this.#live().ondel_water_scale(this.#water);
  }
  /** Whether light is drawn on the water's slopes. */
  get light() {
    return this.#live().ondel_light(this.#water) !== 0;
  }
  /**
   * Where a picture of width x height goes on the water by a fit, as ondel-render places it: its top-left
   * corner (negative where it is cut off) and its size there.
   * @param {Fit} fit
   * @param {number} width
   * @param {number} height
   */
  place(fit, width, height) {
    const exports = this.#live();
    const at = exports.ondel_fit_place(findName(exports, FITS, fit, 'fit'), Math.max(1, Math.round(width)),
                                       Math.max(1, Math.round(height)), this.#width, this.#height) >>> 0;
    const [x, y, w, h] = new Int32Array(exports.memory.buffer, at, 4);
    return { x, y, width: w, height: h };
  }

  /** The frame step's kernel: "wasm_simd128" or "portable". */
  get kernel() {
    this.#live();
    return this.#kernel;
  }
  /** The window's frame tick in milliseconds: the grid a still picture is stepped on. */
  get frameTick() {
    this.#live();
    return this.#frameTick;
  }
  /** The window's background colour, as CSS: where a laid-out picture does not reach. */
  get background() {
    this.#live();
    return this.#background;
  }

  /** The picture, RGBA, top row first: write each frame before its step. */
  get source() {
    this.#view();
    return this.#source;
  }

  /** The latest frame, RGBA, top row first. */
  get frame() {
    this.#view();
    return this.#frame;
  }

  /**
   * The frame at `milliseconds` of the stream's clock: the drop ticks due by
   * then, the drops where the source moved since the frame before, then the
   * step.
   * @param {number} milliseconds
   */
  step(milliseconds) {
    this.#live().ondel_step(this.#water, milliseconds * 1000);
  }

  /** Still water, and the stream's clock afresh: what follows is what a new start with the seed gives. */
  restart() {
    this.#live().ondel_restart(this.#water);
  }

  /**
   * A drop at pixel (x, y), y counted from the top; ignored outside the picture.
   * @param {number} x
   * @param {number} y
   */
  dropAt(x, y) {
    this.#live().ondel_drop_at(this.#water, Math.floor(x), Math.floor(y));
  }

  /** The frame's hash, as `ondel-render --hash` prints it for the same frame. */
  frameHash() {
    const exports = this.#live();
    const at = exports.ondel_frame_hash(this.#water) >>> 0;
    return new BigUint64Array(exports.memory.buffer, at, 1)[0];
  }

  /** Frees the engine and its memory; the water cannot be used again. */
  destroy() {
    if (!this.#exports) return;
    this.#exports.ondel_destroy(this.#water);
    this.#exports = null;  // the instance and its memory go with the last reference
    this.#source = this.#frame = new Uint8ClampedArray(0);
  }
}

/** @param {unknown} source */
function isVideo(source) {
  return typeof HTMLVideoElement !== 'undefined' && source instanceof HTMLVideoElement;
}

/** @param {unknown} source */
function isStream(source) {
  return typeof MediaStream !== 'undefined' && source instanceof MediaStream;
}

/**
 * A picture decoded as an ImageBitmap: from a URL, a Blob or File, an <img>,
 * or anything createImageBitmap takes.
 * @param {Picture} picture
 * @returns {Promise<ImageBitmap>}
 */
export async function loadPicture(picture) {
  if (typeof ImageBitmap !== 'undefined' && picture instanceof ImageBitmap) return picture;
  if (isVideo(picture) || isStream(picture)) {
    throw new TypeError('ondel: a video is no picture: give it to Ripples.create or Ripples.attach');
  }
  if (typeof picture === 'string' || picture instanceof URL) {
    const url = String(picture);
    const response = await fetch(url).catch((error) => { throw fetchError(url, error); });
    if (!response.ok) throw new Error(`ondel: cannot load ${url}: ${response.status} ${response.statusText}`);
    picture = await response.blob();
  } else if (typeof HTMLImageElement !== 'undefined' && picture instanceof HTMLImageElement) {
    const image = picture;
    await image.decode().catch(() => {
      throw new Error(`ondel: the <img> ${image.currentSrc || image.src} cannot be loaded or decoded`);
    });
  }
  try {
    return await createImageBitmap(picture, DECODE);
  } catch (error) {
    throw new Error(`ondel: not a picture the browser can decode (${String(error)}): give a JPEG, PNG, GIF, WebP or AVIF`);
  }
}

/**
 * The video element's error in words.
 * @param {HTMLVideoElement} video
 */
function videoError(video) {
  const detail = video.error ? video.error.message || `error ${video.error.code}` : 'no frame';
  const named = video.currentSrc ? ` ${video.currentSrc}` : '';
  return new Error(`ondel: the video${named} cannot be played (${detail}): give it in a format ` +
                   'this browser plays, such as WebM (VP9, AV1) or MP4 (H.264)');
}

/**
 * Once the video has a frame to draw.
 * @param {HTMLVideoElement} video
 */
async function firstFrame(video) {
  await new Promise((resolve, reject) => {
    const done = () => {
      video.removeEventListener('loadeddata', done);
      video.removeEventListener('error', done);
      if (video.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA) {
        resolve(undefined);
      } else {
        reject(videoError(video));
      }
    };
    if (video.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA || video.error) return done();
    video.addEventListener('loadeddata', done);
    video.addEventListener('error', done);
  });
  // Chromium has the data before it draws the frame, and a paused video
  // out of the page may not draw it until one asks for its next frame:
  // asked, and drawn on a pixel until it shows (a second or two at most).
  const probe = makeContext(1, 1);
  const drawn = () => {
    probe.clearRect(0, 0, 1, 1);
    probe.drawImage(video, 0, 0, 1, 1);
    try {
      return probe.getImageData(0, 0, 1, 1).data[3] > 0;
    } catch (error) {
      if (error instanceof DOMException && error.name === 'SecurityError') throw taintedError('video');
      throw error;
    }
  };
  const asked = 'requestVideoFrameCallback' in video ? video.requestVideoFrameCallback(() => {}) : 0;
  for (const deadline = performance.now() + 2000; !drawn() && performance.now() < deadline;) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  if (asked) video.cancelVideoFrameCallback(asked);
}

/**
 * What frames come from: a still picture, or a video (a MediaStream plays
 * in a video element of the module's own).
 * @typedef {{ picture: ImageBitmap, video: null, own: boolean } | { picture: null, video: HTMLVideoElement, own: boolean }} Input
 */

/**
 * @param {Source} source
 * @returns {Promise<Input>}
 */
async function openInput(source) {
  if (isStream(source)) {
    const video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.srcObject = /** @type {MediaStream} */ (source);
    video.play().catch(() => {});  // a muted video may play at once; a failure shows in firstFrame
    await firstFrame(video);
    return { picture: null, video, own: true };
  }
  if (isVideo(source)) {
    const video = /** @type {HTMLVideoElement} */ (source);
    await firstFrame(video);
    if (video.videoWidth === 0 || video.videoHeight === 0) throw new Error('ondel: the video has no picture, only sound');
    return { picture: null, video, own: false };
  }
  const picture = await loadPicture(/** @type {Picture} */ (source));
  return { picture, video: null, own: picture !== source };
}

/** @param {Input} input */
function closeInput(input) {
  if (input.picture && input.own) input.picture.close();
  if (input.video && input.own) {
    input.video.pause();
    input.video.srcObject = null;
  }
}

/**
 * The frame's size: the picture's, or the video's as it shows it.
 * @param {Input} input
 */
function naturalSize(input) {
  return input.picture ? { width: input.picture.width, height: input.picture.height }
                       : { width: input.video.videoWidth, height: input.video.videoHeight };
}

/**
 * A 2D context of width x height pixels, read from often.
 * @param {number} width
 * @param {number} height
 * @returns {OffscreenCanvasRenderingContext2D | CanvasRenderingContext2D}
 */
function makeContext(width, height) {
  if (typeof OffscreenCanvas !== 'undefined') {
    const context = new OffscreenCanvas(width, height).getContext('2d', { willReadFrequently: true });
    if (context) return context;
  }
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  if (!context) throw new Error('ondel: this browser has no 2D canvas');
  return context;
}

/**
 * How frames are laid out on the water: on a context of its size, by a fit,
 * over a background colour.
 * @typedef {{ context: OffscreenCanvasRenderingContext2D | CanvasRenderingContext2D, fit: Fit, background: string,
 *   water: Water }} Layout
 */

/**
 * The frame laid out on the water's pixels over the background colour, by
 * the fit, where the engine places it (as ondel-render places a picture):
 * 'none' from the top-left corner, unscaled, as the window lays it out;
 * 'fill' stretched to the size; 'contain' scaled to fit inside it, centred;
 * 'cover' scaled to cover it, centred, the rest cut off. Written into
 * `into`.
 * @param {Layout} layout
 * @param {CanvasImageSource} image
 * @param {{ width: number, height: number }} size  the image's
 * @param {Uint8ClampedArray} into
 * @param {string} what  the image, for an error
 */
function layOut({ context, fit, background, water }, image, size, into, what) {
  const { width, height } = context.canvas;
  context.fillStyle = background;
  context.fillRect(0, 0, width, height);
  context.imageSmoothingQuality = 'high';
  const { x, y, width: w, height: h } = water.place(fit, size.width, size.height);
  context.drawImage(image, x, y, w, h);
  try {
    into.set(context.getImageData(0, 0, width, height).data);
  } catch (error) {
    if (error instanceof DOMException && error.name === 'SecurityError') throw taintedError(what);
    throw error;
  }
}

/**
 * A live animation: its water, its canvas's context, its frame as an image
 * (a view of the engine's memory, which goes with them) and its layout.
 * @typedef {{ water: Water, context: CanvasRenderingContext2D, image: ImageData, layout: Layout }} Live
 */

/**
 * Water of width x height over the input's current frame.
 * @param {Input} input
 * @param {number} width
 * @param {number} height
 * @param {RipplesOptions} options
 * @param {HTMLCanvasElement} canvas  drawn on once it is made
 * @returns {Promise<Live>}
 */
async function makeLive(input, width, height, options, canvas) {
  const fit = options.fit ?? 'none';
  const { seed, drops, dropsFrom, waterScale, light, wasm } = options;
  const water = await Water.create({ width, height, seed, drops, dropsFrom, waterScale, light, wasm });
  try {
    water.place(fit, 1, 1);  // a fit the engine knows
    const layout = {
      context: makeContext(width, height), fit, background: options.background ?? water.background, water,
    };
    const what = input.picture ? 'picture' : 'video';
    layOut(layout, input.picture ?? input.video, naturalSize(input), water.source, what);
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d', { alpha: false });
    if (!context) throw new Error('ondel: the canvas has a context other than 2D already: give a canvas of its own');
    // The still frame until the first step; then the frame, drawn straight
    // from the engine's memory.
    context.putImageData(new ImageData(water.source, width, height), 0, 0);
    return { water, context, image: new ImageData(water.frame, width, height), layout };
  } catch (error) {
    water.destroy();
    throw error;
  }
}

/**
 * The picture of an element's CSS background.
 * @param {HTMLElement} element
 */
function backgroundPicture(element) {
  const image = getComputedStyle(element).backgroundImage;
  const url = /url\((["']?)(.*?)\1\)/.exec(image)?.[2];
  if (!url) {
    throw new Error(`ondel: the element has no background picture (background-image: ${image}): give the ` +
                    'picture or video as the source option');
  }
  return url;
}

/**
 * Inline styles set on an element, and a way back to those it had.
 * @param {HTMLElement} element
 * @param {Record<string, string>} styles
 * @returns {() => void}
 */
function setStyles(element, styles) {
  const hadStyle = element.hasAttribute('style');
  const before = Object.keys(styles).map((name) => [name, element.style.getPropertyValue(name),
                                                     element.style.getPropertyPriority(name)]);
  for (const [name, value] of Object.entries(styles)) element.style.setProperty(name, value);
  return () => {
    for (const [name, value, priority] of before) {
      if (value) {
        element.style.setProperty(name, value, priority);
      } else {
        element.style.removeProperty(name);
      }
    }
    if (!hadStyle && element.getAttribute('style') === '') element.removeAttribute('style');
  };
}

/**
 * Water laid under an element: its canvas, the element's styles to give
 * back, and what follows its size.
 * @typedef {object} Attachment
 * @property {HTMLElement} element
 * @property {() => void} restore
 * @property {ResizeObserver} observer
 * @property {number | undefined} pixelRatio  as asked for; else the device's, followed
 * @property {number} deviceRatio  the device's pixel ratio when last looked at
 * @property {MediaQueryList | null} ratioQuery  the device's pixel ratio's changes
 * @property {ReturnType<typeof setTimeout> | 0} settling  a resize waiting to settle
 * @property {number} generation  of the latest resize
 */

// A resize remakes the water once the size has held this long (ms).
const RESIZE_SETTLES = 120;

/**
 * The water's size under an element: its padding box at the pixel ratio.
 * @param {HTMLElement} element
 * @param {number | undefined} pixelRatio
 */
function sizeUnder(element, pixelRatio) {
  const ratio = pixelRatio ?? (typeof devicePixelRatio === 'number' ? devicePixelRatio : 1);
  return {
    width: Math.round(element.clientWidth * ratio),
    height: Math.round(element.clientHeight * ratio),
  };
}

/**
 * The animation: water over a picture, a video or a camera, in a canvas
 * (`Ripples.create`) or under an element (`Ripples.attach`).
 */
export class Ripples {
  #canvas;
  #target;  // the element whose pointer events drop and whose box the water covers
  #input;
  #options;  // as given, the seed made definite
  /** @type {Live | null} */
  #state;
  /** @type {Attachment | null} */
  #attachment = null;
  #onFrame;
  #frame = 0;  // a picture's latest frame's place on the 50 ms grid
  #start = 0;  // performance.now() of grid place 0
  #videoTime = -1;  // a video's latest frame's time, in seconds
  #playing = false;  // asked to play
  #request = 0;  // the pending animation frame, if running
  #videoRequest = 0;  // the pending video frame callback, if running
  #pointerDrops = false;
  /** @type {(() => void) | null} */
  #restoreTouch = null;

  /**
   * Water over a picture, a video or a camera's stream in a canvas, whose
   * size it sets to the water's.
   * @param {HTMLCanvasElement} canvas
   * @param {Source} source
   * @param {RipplesOptions} [options]
   * @returns {Promise<Ripples>}
   */
  static async create(canvas, source, options = {}) {
    const input = await openInput(source);
    try {
      const natural = naturalSize(input);
      const width = options.width ?? natural.width, height = options.height ?? natural.height;
      const live = await makeLive(input, width, height, options, canvas);
      if (input.picture && input.own) input.picture.close();  // laid out for good
      return new Ripples(canvas, canvas, input, live, options, null);
    } catch (error) {
      closeInput(input);
      throw error;
    }
  }

  /**
   * Water under an element's content, over its CSS background picture or
   * the source given, covering its padding box and following its size.
   * @param {HTMLElement} element
   * @param {AttachOptions} [options]
   * @returns {Promise<Ripples>}
   */
  static async attach(element, options = {}) {
    const input = await openInput(options.source ?? backgroundPicture(element));
    try {
      const { width, height } = sizeUnder(element, options.pixelRatio);
      if (width < 1 || height < 1) {
        throw new Error(`ondel: the element is ${element.clientWidth}x${element.clientHeight} CSS pixels: attach ` +
                        'water to it once it is laid out and shown');
      }
      const canvas = document.createElement('canvas');
      const settings = { ...options, fit: options.fit ?? 'cover' };
      const live = await makeLive(input, width, height, settings, canvas);
      // Under the element's content and over its background, in a stacking
      // context of the element's own; the element keeps every event.
      canvas.setAttribute('aria-hidden', 'true');
      canvas.style.cssText = 'position: absolute; left: 0; top: 0; width: 100%; height: 100%; z-index: -1; ' +
        'display: block; margin: 0; border: 0; padding: 0; pointer-events: none; border-radius: inherit';
      const styles = /** @type {Record<string, string>} */ ({ isolation: 'isolate' });
      if (getComputedStyle(element).position === 'static') styles.position = 'relative';
      const restore = setStyles(element, styles);
      element.append(canvas);
      const observer = new ResizeObserver(() => ripples.#resized());
      const attachment = { element, restore, observer, pixelRatio: options.pixelRatio, deviceRatio: devicePixelRatio,
                           ratioQuery: null, settling: 0, generation: 0 };
      const ripples = new Ripples(canvas, element, input, live, settings, attachment);
      observer.observe(element, { box: 'border-box' });
      ripples.#followRatio();
      return ripples;
    } catch (error) {
      closeInput(input);
      throw error;
    }
  }

  /**
   * Made by `Ripples.create` and `Ripples.attach` only.
   * @private
   * @param {HTMLCanvasElement} canvas
   * @param {HTMLElement} target
   * @param {Input} input
   * @param {Live} live
   * @param {RipplesOptions} options
   * @param {Attachment | null} attachment
   */
  constructor(canvas, target, input, live, options, attachment) {
    this.#canvas = canvas;
    this.#target = target;
    this.#input = input;
    this.#state = live;
    this.#attachment = attachment;
    this.#options = { ...options, seed: live.water.seed };  // a remade water keeps it
    this.#onFrame = options.onFrame;
    document.addEventListener('visibilitychange', this.#visibility);
    input.video?.addEventListener('seeking', this.#seeking);
    this.pointerDrops = options.pointerDrops ?? false;
    if (options.autoplay ?? true) this.play();
  }

  get width() { return this.#live().width; }
  get height() { return this.#live().height; }
  get seed() { return this.#live().seed; }
  get kernel() { return this.#live().kernel; }
  get waterScale() { return this.#live().waterScale; }
  get light() { return this.#live().light; }
  get playing() {
    this.#live();
    return this.#playing;
  }
  /** The canvas the water is drawn in: the one given, or the one laid under the element. */
  get canvas() {
    this.#live();
    return this.#canvas;
  }
  /** The element the water is attached to, or null in a canvas of the caller's. */
  get element() {
    this.#live();
    return this.#attachment?.element ?? null;
  }
  /** The video the water follows (for a MediaStream, the module's own), or null over a picture. */
  get video() {
    this.#live();
    return this.#input.video;
  }

  /** Whether a click, a touch or a drag on the canvas or the element drops on the water. */
  get pointerDrops() {
    this.#live();
    return this.#pointerDrops;
  }
  set pointerDrops(on) {
    this.#live();
    this.#listen(Boolean(on));
  }

  /** Plays from the frame it stopped at; over a video, follows it again from the frame it shows. */
  play() {
    this.#live();
    if (this.#playing) return;
    this.#playing = true;
    this.#run();
    const { video } = this.#input;
    if (video && video.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA) this.#stepVideo(video.currentTime);
  }

  /** Stops at the latest frame; over a video, stops following it. */
  pause() {
    this.#live();
    this.#playing = false;
    this.#halt();
  }

  /** Steps and draws a frame at once: a picture's next on the 50 ms grid, a video's current one. */
  step() {
    const { video } = this.#input;
    this.#live();
    if (video) {
      this.#stepVideo(video.currentTime);
    } else {
      this.#stepTo(this.#frame + 1);
    }
  }

  /**
   * A drop at pixel (x, y) of the water, y counted from the top.
   * @param {number} x
   * @param {number} y
   */
  dropAt(x, y) {
    this.#live().dropAt(x, y);
  }

  /** The latest frame's hash, as `ondel-render --hash` prints it for the same frame. */
  frameHash() {
    return this.#live().frameHash();
  }

  /**
   * Stops, lets go of every event, frees the engine's memory; water under
   * an element is taken away and the element left as it was.
   */
  destroy() {
    if (!this.#state) return;
    this.#playing = false;
    this.#halt();
    this.#listen(false);
    document.removeEventListener('visibilitychange', this.#visibility);
    this.#input.video?.removeEventListener('seeking', this.#seeking);
    closeInput(this.#input);
    const attachment = this.#attachment;
    if (attachment) {
      attachment.observer.disconnect();
      attachment.ratioQuery?.removeEventListener('change', this.#ratioChanged);
      clearTimeout(attachment.settling);
      this.#canvas.remove();
      attachment.restore();
    }
    this.#state.water.destroy();
    this.#state = null;
  }

  /** Takes the water off the element it is attached to, leaving it as it was; `destroy()` by another name. */
  detach() {
    this.destroy();
  }

  #live() {
    if (!this.#state) throw new Error('ondel: the animation was destroyed: make another with Ripples.create or Ripples.attach');
    return this.#state.water;
  }

  /** @param {boolean} on */
  #listen(on) {
    if (on === this.#pointerDrops) return;
    this.#pointerDrops = on;
    for (const type of /** @type {const} */ (['pointerdown', 'pointermove'])) {
      if (on) {
        this.#target.addEventListener(type, this.#pointer);
      } else {
        this.#target.removeEventListener(type, this.#pointer);
      }
    }
    // A drag on a touch screen drops rather than scrolls.
    if (on) {
      this.#restoreTouch = setStyles(this.#target, { 'touch-action': 'none' });
    } else {
      this.#restoreTouch?.();
      this.#restoreTouch = null;
    }
  }

  #run() {
    if (!this.#playing || !this.#state) return;
    const { video } = this.#input;
    if (video) {
      if (this.#videoRequest || this.#request) return;
      if ('requestVideoFrameCallback' in video) {
        this.#videoRequest = video.requestVideoFrameCallback(this.#videoFrame);
      } else {
        this.#request = requestAnimationFrame(this.#videoTick);
      }
      return;
    }
    if (this.#request || document.hidden) return;
    this.#start = performance.now() - this.#frame * this.#live().frameTick;  // the grid goes on where it stopped
    this.#request = requestAnimationFrame(this.#tick);
  }

  #halt() {
    if (this.#request) cancelAnimationFrame(this.#request);
    if (this.#videoRequest) this.#input.video?.cancelVideoFrameCallback(this.#videoRequest);
    this.#request = this.#videoRequest = 0;
  }

  /** @param {DOMHighResTimeStamp} now */
  #tick = (now) => {
    this.#request = requestAnimationFrame(this.#tick);
    const due = Math.floor((now - this.#start) / this.#live().frameTick);
    if (due > this.#frame) this.#stepTo(due);
  };

  /**
   * @param {DOMHighResTimeStamp} now
   * @param {VideoFrameCallbackMetadata} frame
   */
  #videoFrame = (now, frame) => {
    this.#videoRequest = 0;
    this.#run();
    if (frame.mediaTime !== this.#videoTime) this.#stepVideo(frame.mediaTime);  // a frame shown twice is one frame
  };

  // Without requestVideoFrameCallback: each animation frame that finds the
  // video showing another frame.
  #videoTick = () => {
    this.#request = requestAnimationFrame(this.#videoTick);
    const video = /** @type {HTMLVideoElement} */ (this.#input.video);
    if (video.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA && video.currentTime !== this.#videoTime) {
      this.#stepVideo(video.currentTime);
    }
  };

  // A seek starts the water afresh; a loop goes on, its jump back in time
  // restarting only the drops' clock, as the stream's pace does.
  #seeking = () => {
    const video = /** @type {HTMLVideoElement} */ (this.#input.video);
    if (video.loop && video.currentTime === 0 && !video.paused) return;
    this.#state?.water.restart();
    this.#videoTime = -1;
  };

  /** @param {number} place */
  #stepTo(place) {
    const { water, context, image } = /** @type {Live} */ (this.#state);
    const t0 = performance.now();
    water.step(place * water.frameTick);
    context.putImageData(image, 0, 0);
    this.#frame = place;
    this.#drawn(t0, place * water.frameTick);
  }

  /** @param {number} seconds  the video's time of the frame it shows */
  #stepVideo(seconds) {
    if (!this.#state) return;
    const { water, context, image, layout } = this.#state;
    const video = /** @type {HTMLVideoElement} */ (this.#input.video);
    const t0 = performance.now();
    const size = { width: video.videoWidth, height: video.videoHeight };
    if (size.width === 0 || size.height === 0) return;  // between sources
    layOut(layout, video, size, water.source, 'video');
    water.step(seconds * 1000);
    context.putImageData(image, 0, 0);
    this.#videoTime = seconds;
    this.#drawn(t0, seconds * 1000);
  }

  /**
   * @param {number} t0  performance.now() before the frame
   * @param {number} time  its time, in milliseconds of the stream's clock
   */
  #drawn(t0, time) {
    // Whole milliseconds between two readings of a millisecond clock, as
    // the window's caption shows them.
    const milliseconds = Math.floor(performance.now()) - Math.floor(t0);
    const attachment = this.#attachment;
    if (attachment && attachment.pixelRatio === undefined && attachment.deviceRatio !== devicePixelRatio) {
      this.#ratioChanged();  // not every change of it is told (an emulated one)
    }
    this.#onFrame?.({ milliseconds, time });
  }

  #visibility = () => {
    if (this.#input.video) return;  // a video's frames stop and go on by themselves
    if (document.hidden) {
      this.#halt();
    } else {
      this.#run();
    }
  };

  /** @param {PointerEvent} event */
  #pointer = (event) => {
    if (event.type === 'pointermove' && event.buttons === 0) return;  // only while pressed
    const target = this.#target, box = target.getBoundingClientRect();
    if (target.clientWidth === 0 || target.clientHeight === 0) return;
    const water = this.#live();
    const x = ((event.clientX - box.left - target.clientLeft) * water.width) / target.clientWidth;
    const y = ((event.clientY - box.top - target.clientTop) * water.height) / target.clientHeight;
    water.dropAt(x, y);
  };

  // The device's pixel ratio, followed unless one was asked for: a query
  // that stops matching when it changes, made anew each time, and a look
  // at it after each frame.
  #followRatio() {
    const attachment = this.#attachment;
    if (!attachment || attachment.pixelRatio !== undefined || typeof matchMedia !== 'function') return;
    attachment.deviceRatio = devicePixelRatio;
    attachment.ratioQuery?.removeEventListener('change', this.#ratioChanged);
    attachment.ratioQuery = matchMedia(`(resolution: ${devicePixelRatio}dppx)`);
    attachment.ratioQuery.addEventListener('change', this.#ratioChanged);
  }

  #ratioChanged = () => {
    this.#followRatio();
    this.#resized();
  };

  // The element's size or the pixel ratio changed: once it holds, water of
  // the new size, with the same seed, over the same source; the canvas
  // stretches the old frames meanwhile.
  #resized() {
    const attachment = this.#attachment;
    if (!attachment || !this.#state) return;
    clearTimeout(attachment.settling);
    attachment.settling = setTimeout(() => {
      attachment.settling = 0;
      this.#remake().catch((error) => console.error(error));
    }, RESIZE_SETTLES);
  }

  async #remake() {
    const attachment = /** @type {Attachment} */ (this.#attachment);
    const { width, height } = sizeUnder(attachment.element, attachment.pixelRatio);
    const old = this.#state;
    if (!old || width < 1 || height < 1 || (width === old.water.width && height === old.water.height)) return;
    const generation = ++attachment.generation;
    // Made on a canvas of its own, then drawn on this one, which keeps its
    // frames until then.
    const scratch = document.createElement('canvas');
    const live = await makeLive(this.#input, width, height, this.#options, scratch);
    if (this.#state !== old || generation !== attachment.generation) {
      live.water.destroy();
      return;
    }
    this.#canvas.width = width;
    this.#canvas.height = height;
    const context = this.#canvas.getContext('2d', { alpha: false });
    if (!context) throw new Error('ondel: the canvas lost its 2D context');
    context.drawImage(scratch, 0, 0);
    this.#state = { ...live, context };
    old.water.destroy();
  }
}
