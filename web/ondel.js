// Ondel in the browser: a picture seen through animated water in a
// <canvas>, the same water as the desktop window's, bit for bit. The
// engine runs in WebAssembly (ondel-simd.wasm where the browser has
// WebAssembly SIMD, else ondel.wasm, both beside this file); this module
// decodes the picture, lays it out, keeps the window's schedule and draws.
//
// The schedule: a frame every 50 ms of performance.now(), drawn on the
// requestAnimationFrame after it falls due, each handed to the engine with
// its time on that 50 ms grid, which serves the window's drop ticks (every
// 45 ms) due by then. Frames that fall due while the page is busy merge
// into one, as the window's timer ticks do; a hidden page pauses.
//
// Its types are ondel.d.ts's, which `make test` checks it against.

/** @import { DropRule, Picture, RipplesOptions, WaterOptions, WasmSource } from './ondel.js' */

/**
 * The engine module's exports (ondel_wasm.cpp): addresses are numbers,
 * read unsigned (`>>> 0`).
 * @typedef {object} Engine
 * @property {WebAssembly.Memory} memory
 * @property {() => void} _initialize
 * @property {() => number} ondel_frame_tick_ms
 * @property {() => number} ondel_back_color
 * @property {(setting: number) => number} ondel_names
 * @property {(width: number, height: number) => number} ondel_size_problem
 * @property {(width: number, height: number, seedLow: number, seedHigh: number, drops: number) => number} ondel_create
 * @property {(water: number) => void} ondel_destroy
 * @property {(water: number) => number} ondel_source
 * @property {(water: number) => number} ondel_frame
 * @property {(water: number, micros: number) => void} ondel_step
 * @property {(water: number, x: number, y: number) => void} ondel_drop_at
 * @property {(water: number) => number} ondel_frame_hash
 * @property {() => number} ondel_kernel
 */

// A module of one function using a SIMD instruction: valid where the
// browser has WebAssembly SIMD.
const SIMD_PROBE = new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11,
]);

/** Whether this browser runs WebAssembly SIMD, and so the SIMD build. */
export const simd = WebAssembly.validate(SIMD_PROBE);

// Pictures are decoded as the desktop decodes them: the colours the file
// holds, with no colour profile applied.
/** @type {ImageBitmapOptions} */
const DECODE = { colorSpaceConversion: 'none', premultiplyAlpha: 'none' };

/** @type {Map<string, Promise<WebAssembly.Module>>} */
const compiled = new Map();  // module URL -> the module compiled

/** @param {WasmSource | undefined} wasm */
function compile(wasm) {
  if (wasm instanceof WebAssembly.Module) return Promise.resolve(wasm);
  if (wasm instanceof ArrayBuffer || ArrayBuffer.isView(wasm)) return WebAssembly.compile(/** @type {BufferSource} */ (wasm));
  const url = String(wasm ?? new URL(simd ? 'ondel-simd.wasm' : 'ondel.wasm', import.meta.url));
  let module = compiled.get(url);
  if (!module) {
    // By its bytes rather than compileStreaming, which needs the server to
    // say application/wasm: any static server will do.
    module = fetch(url)
      .then((response) => {
        if (!response.ok) throw new Error(`ondel: cannot load ${url}: ${response.status} ${response.statusText}`);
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
 * A seed as two 32-bit halves; without one, a random seed.
 * @param {number | bigint | undefined} seed
 * @returns {[number, number]}
 */
function seedHalves(seed) {
  if (seed === undefined || seed === null) {
    const [low, high] = crypto.getRandomValues(new Uint32Array(2));
    return [low, high];
  }
  const value = BigInt(seed);
  if (value < 0n || value >= 2n ** 64n) throw new RangeError(`ondel: the seed ${seed} is not within 0 .. 2^64 - 1`);
  return [Number(value & 0xffffffffn), Number(value >> 32n)];
}

/**
 * The water without a page: the engine in a WebAssembly instance of its
 * own, over a picture in its memory. Fill `source` (RGBA, top row first),
 * then each `step` writes the next frame into `frame`. Runs anywhere
 * WebAssembly does, node included.
 */
export class Water {
  /** @type {Engine | null} */
  #exports;
  #water;
  #source;
  #frame;

  /**
   * @param {WaterOptions} options
   * @returns {Promise<Water>}
   */
  static async create({ width, height, seed, drops = 'auto', wasm }) {
    if (!Number.isSafeInteger(width) || !Number.isSafeInteger(height)) {
      throw new RangeError(`ondel: ${width}x${height} is no size for the water: width and height must be whole numbers`);
    }
    const [low, high] = seedHalves(seed);
    const module = await compile(wasm);
    /** @type {WebAssembly.Memory | undefined} */
    let memory;
    const instance = await WebAssembly.instantiate(module, {
      env: { emscripten_notify_memory_growth() {} },  // views are made once the water is set up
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
    const problem = readText(exports, exports.ondel_size_problem(width, height));
    if (problem) throw new RangeError(`ondel: ${problem}`);
    const rules = readText(exports, exports.ondel_names(0)).split('\n');
    if (!rules.includes(drops)) throw new RangeError(`ondel: no drop rule "${drops}": ${nameList(rules)}`);
    let water;
    try {
      water = exports.ondel_create(width, height, low, high, rules.indexOf(drops)) >>> 0;
    } catch (error) {
      throw new RangeError(`ondel: not enough memory for water of ${width}x${height} (${String(error)})`);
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
    /** Width and height in pixels. */
    this.width = width;
    this.height = height;
    /** The seed: the same seed, size, picture and frame times give the same frames. */
    this.seed = seed;
    const bytes = 4 * width * height;
    // Views of the engine's memory, which grows only while water is made.
    this.#source = new Uint8ClampedArray(exports.memory.buffer, exports.ondel_source(water) >>> 0, bytes);
    this.#frame = new Uint8ClampedArray(exports.memory.buffer, exports.ondel_frame(water) >>> 0, bytes);
    /** The frame step's kernel: "wasm_simd128" or "portable". */
    this.kernel = readText(exports, exports.ondel_kernel());
    /** The window's frame tick in milliseconds: the grid Ripples steps on. */
    this.frameTick = exports.ondel_frame_tick_ms();
    const color = exports.ondel_back_color() >>> 0;
    /** The window's background colour, as CSS: where a laid-out picture does not reach. */
    this.background = `#${color.toString(16).padStart(6, '0')}`;
  }

  /** The picture, RGBA, top row first: write it before the first step. */
  get source() {
    this.#live();
    return this.#source;
  }

  /** The latest frame, RGBA, top row first. */
  get frame() {
    this.#live();
    return this.#frame;
  }

  #live() {
    if (!this.#exports) throw new Error('ondel: the water was destroyed');
    return this.#exports;
  }

  /**
   * The frame at `milliseconds` of the stream's clock: its drop ticks, then the step.
   * @param {number} milliseconds
   */
  step(milliseconds) {
    this.#live().ondel_step(this.#water, milliseconds * 1000);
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
  }
}

/**
 * A picture decoded as an ImageBitmap: from a URL, a Blob or File, an <img>,
 * or anything createImageBitmap takes.
 * @param {Picture} picture
 * @returns {Promise<ImageBitmap>}
 */
export async function loadPicture(picture) {
  if (typeof ImageBitmap !== 'undefined' && picture instanceof ImageBitmap) return picture;
  if (typeof picture === 'string' || picture instanceof URL) {
    const response = await fetch(picture);
    if (!response.ok) throw new Error(`ondel: cannot load ${picture}: ${response.status} ${response.statusText}`);
    picture = await response.blob();
  } else if (typeof HTMLImageElement !== 'undefined' && picture instanceof HTMLImageElement) {
    await picture.decode();
  }
  try {
    return await createImageBitmap(picture, DECODE);
  } catch (error) {
    throw new Error(`ondel: not a picture the browser can decode (${String(error)})`);
  }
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
 * The picture laid out on width x height pixels over the background colour:
 * 'none' from the top-left corner, unscaled, as the window and ondel-render
 * lay it out; 'fill' stretched to the size; 'cover' scaled to cover it,
 * centred, the rest cut off.
 * @param {ImageBitmap} bitmap
 * @param {number} width
 * @param {number} height
 * @param {string} fit
 * @param {string} background
 */
function layOut(bitmap, width, height, fit, background) {
  const context = makeContext(width, height);
  context.fillStyle = background;
  context.fillRect(0, 0, width, height);
  context.imageSmoothingQuality = 'high';
  if (fit === 'none') {
    context.drawImage(bitmap, 0, 0);
  } else if (fit === 'fill') {
    context.drawImage(bitmap, 0, 0, width, height);
  } else if (fit === 'cover') {
    const scale = Math.max(width / bitmap.width, height / bitmap.height);
    const w = width / scale, h = height / scale;
    context.drawImage(bitmap, (bitmap.width - w) / 2, (bitmap.height - h) / 2, w, h, 0, 0, width, height);
  } else {
    throw new RangeError(`ondel: no fit "${fit}": none, fill or cover`);
  }
  return context.getImageData(0, 0, width, height);
}

/**
 * A live animation's water, its canvas's context and its frame as an image:
 * the image is a view of the engine's memory, which goes with them.
 * @typedef {{ water: Water, context: CanvasRenderingContext2D, image: ImageData }} Live
 */

/**
 * The animation in a canvas: the water over a picture, on the window's
 * schedule. Make one with `Ripples.create`.
 */
export class Ripples {
  #canvas;
  /** @type {Live | null} */
  #state;
  #onFrame;
  #frame = 0;  // the latest frame's place on the 50 ms grid
  #start = 0;  // performance.now() of grid place 0
  #playing = false;  // asked to play
  #request = 0;  // the pending animation frame, if running
  #pointerDrops = false;

  /**
   * @param {HTMLCanvasElement} canvas
   * @param {Picture} picture
   * @param {RipplesOptions} [options]
   * @returns {Promise<Ripples>}
   */
  static async create(canvas, picture, options = {}) {
    const bitmap = await loadPicture(picture);
    const width = options.width ?? bitmap.width, height = options.height ?? bitmap.height;
    const water = await Water.create({ width, height, seed: options.seed, drops: options.drops, wasm: options.wasm });
    try {
      const image = layOut(bitmap, width, height, options.fit ?? 'none', options.background ?? water.background);
      water.source.set(image.data);
      return new Ripples(canvas, water, options);
    } catch (error) {
      water.destroy();
      throw error;
    } finally {
      if (bitmap !== picture) bitmap.close();
    }
  }

  /**
   * Made by `Ripples.create` only.
   * @private
   * @param {HTMLCanvasElement} canvas
   * @param {Water} water
   * @param {RipplesOptions} options
   */
  constructor(canvas, water, options) {
    this.#canvas = canvas;
    this.#onFrame = options.onFrame;
    canvas.width = water.width;
    canvas.height = water.height;
    const context = canvas.getContext('2d', { alpha: false });
    if (!context) throw new Error('ondel: the canvas has a context other than 2D already');
    // The still picture until the first frame; then the frame, drawn
    // straight from the engine's memory.
    context.putImageData(new ImageData(water.source, water.width, water.height), 0, 0);
    this.#state = { water, context, image: new ImageData(water.frame, water.width, water.height) };
    document.addEventListener('visibilitychange', this.#visibility);
    this.pointerDrops = options.pointerDrops ?? false;
    if (options.autoplay ?? true) this.play();
  }

  get width() { return this.#live().width; }
  get height() { return this.#live().height; }
  get seed() { return this.#live().seed; }
  get kernel() { return this.#live().kernel; }
  get playing() {
    this.#live();
    return this.#playing;
  }

  /** Whether a click, a touch or a drag drops on the water. */
  get pointerDrops() {
    this.#live();
    return this.#pointerDrops;
  }
  set pointerDrops(on) {
    this.#live();
    this.#listen(Boolean(on));
  }

  /** Plays on the window's schedule from the frame it stopped at. */
  play() {
    this.#live();
    this.#playing = true;
    this.#run();
  }

  /** Stops at the latest frame. */
  pause() {
    this.#live();
    this.#playing = false;
    this.#halt();
  }

  /** Steps and draws the next frame of the 50 ms grid at once (for a paused animation). */
  step() {
    this.#live();
    this.#stepTo(this.#frame + 1);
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

  /** Stops, lets go of the canvas's events and frees the engine's memory. */
  destroy() {
    if (!this.#state) return;
    this.#playing = false;
    this.#halt();
    this.#listen(false);
    document.removeEventListener('visibilitychange', this.#visibility);
    this.#state.water.destroy();
    this.#state = null;
  }

  #live() {
    if (!this.#state) throw new Error('ondel: the animation was destroyed');
    return this.#state.water;
  }

  /** @param {boolean} on */
  #listen(on) {
    if (on === this.#pointerDrops) return;
    this.#pointerDrops = on;
    for (const type of /** @type {const} */ (['pointerdown', 'pointermove'])) {
      if (on) {
        this.#canvas.addEventListener(type, this.#pointer);
      } else {
        this.#canvas.removeEventListener(type, this.#pointer);
      }
    }
    // A drag on a touch screen drops rather than scrolls.
    this.#canvas.style.touchAction = on ? 'none' : '';
  }

  #run() {
    if (this.#request || !this.#playing || document.hidden) return;
    this.#start = performance.now() - this.#frame * this.#live().frameTick;  // the grid goes on where it stopped
    this.#request = requestAnimationFrame(this.#tick);
  }

  #halt() {
    if (this.#request) cancelAnimationFrame(this.#request);
    this.#request = 0;
  }

  /** @param {DOMHighResTimeStamp} now */
  #tick = (now) => {
    this.#request = requestAnimationFrame(this.#tick);
    const due = Math.floor((now - this.#start) / this.#live().frameTick);
    if (due > this.#frame) this.#stepTo(due);
  };

  /** @param {number} place */
  #stepTo(place) {
    const { water, context, image } = /** @type {Live} */ (this.#state);
    const t0 = performance.now();
    water.step(place * water.frameTick);
    context.putImageData(image, 0, 0);
    // Whole milliseconds between two readings of a millisecond clock, as
    // the window's caption shows them.
    const milliseconds = Math.floor(performance.now()) - Math.floor(t0);
    this.#frame = place;
    this.#onFrame?.({ milliseconds, time: place * water.frameTick });
  }

  #visibility = () => {
    if (document.hidden) {
      this.#halt();
    } else {
      this.#run();
    }
  };

  /** @param {PointerEvent} event */
  #pointer = (event) => {
    if (event.type === 'pointermove' && event.buttons === 0) return;  // only while pressed
    const canvas = this.#canvas, box = canvas.getBoundingClientRect();
    if (canvas.clientWidth === 0 || canvas.clientHeight === 0) return;
    const water = this.#live();
    const x = ((event.clientX - box.left - canvas.clientLeft) * water.width) / canvas.clientWidth;
    const y = ((event.clientY - box.top - canvas.clientTop) * water.height) / canvas.clientHeight;
    water.dropAt(x, y);
  };
}
