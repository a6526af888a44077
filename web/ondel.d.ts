// Ondel in the browser: water over a picture, a video or a camera, in a canvas or under any element.

/** Where the engine's WebAssembly comes from: by default ondel-simd.wasm or ondel.wasm beside ondel.js. */
export type WasmSource = WebAssembly.Module | BufferSource | string | URL;

/** How a drop meets the water, as ondel-render's --drops: 'auto' (the default) is 'design' up to width + height = 999, else 'steady'. */
export type DropRule = 'auto' | 'design' | 'steady';

/**
 * Where drops come from, as ondel-render's --drops-from: 'rain', the window's drops every 45 ms of the
 * stream's time (the default); 'motion', where a video's picture changes from one frame to the next; or 'both'.
 */
export type DropsFrom = 'rain' | 'motion' | 'both';

/**
 * Pixels a cell of the water's field spans across and down, 1 to 16: 1 is a cell under every pixel, as in
 * the desktop window; more gives rings that read on large pictures, at less cost. 'auto' (the default) is 1 up
 * to width + height = 999, above the smallest scale that keeps the field that size.
 */
export type WaterScale = 'auto' | number;

/** Light on the water's slopes, drawn at water scale 2 and up: 'auto' (the default) is on there. */
export type Light = 'auto' | 'on' | 'off';

/**
 * How a picture or a video meets the water's size, as ondel-render's --fit: 'none' from the top-left corner,
 * unscaled, as the desktop window lays it out; 'fill' stretched to it; 'contain' scaled to fit inside it,
 * centred, the background colour around it; 'cover' scaled to cover it, centred, the rest cut off.
 */
export type Fit = 'none' | 'fill' | 'contain' | 'cover';

/** A picture: a URL, a Blob or File, an <img>, an ImageBitmap, or anything createImageBitmap takes. */
export type Picture = string | URL | Blob | ImageBitmap | ImageData | CanvasImageSource;

/**
 * What the water lies over: a still picture, a <video> (stepped once for each of its frames, at its own
 * time), or a MediaStream such as a camera's (played, muted, in a <video> of the module's own).
 */
export type Source = Picture | HTMLVideoElement | MediaStream;

/** Whether this browser runs WebAssembly SIMD, and so the SIMD build. */
export const simd: boolean;

/** A picture decoded as an ImageBitmap, colours as the file holds them (no colour profile applied). */
export function loadPicture(picture: Picture): Promise<ImageBitmap>;

export interface RipplesOptions {
  /** The water's size in pixels; by default the picture's or the video's. */
  width?: number;
  height?: number;
  /** How the picture or the video meets that size: 'none' by default in a canvas, 'cover' under an element. */
  fit?: Fit;
  /** A CSS colour where the picture does not reach; the window's light green by default. */
  background?: string;
  /** The same seed, size and frames give the same water; random by default. */
  seed?: number | bigint;
  drops?: DropRule;
  /** Where drops come from; 'rain' by default. 'motion' and 'both' are for videos: a still picture never moves. */
  dropsFrom?: DropsFrom;
  waterScale?: WaterScale;
  light?: Light;
  /** Drops where the canvas (or the element) is clicked, touched or dragged on; off by default, as in the window. */
  pointerDrops?: boolean;
  /** Plays (or follows the video) at once; true by default. */
  autoplay?: boolean;
  /**
   * After each frame is drawn: the milliseconds its step and drawing took, and its time in milliseconds of
   * the stream's clock (a picture's 50 ms grid, or the video's own time).
   */
  onFrame?: (frame: { milliseconds: number; time: number }) => void;
  wasm?: WasmSource;
}

export interface AttachOptions extends RipplesOptions {
  /** What the water lies over; by default the picture of the element's CSS background-image. */
  source?: Source;
  /**
   * Water pixels to a CSS pixel; by default the device's pixel ratio, followed as it changes (a window moved to
   * another screen, a zoom). The water's size is the element's padding box at this ratio.
   */
  pixelRatio?: number;
}

/**
 * The animation: water over a picture, a video or a camera, in a canvas (`Ripples.create`) or under an
 * element (`Ripples.attach`). A picture is stepped on the window's schedule, a frame every 50 ms and drops every
 * 45 ms; a video once for each of its frames, at its own time. After `destroy()` every member throws.
 */
export class Ripples {
  private constructor();
  /** Water over the source in a canvas, whose size it sets to the water's. */
  static create(canvas: HTMLCanvasElement, source: Source, options?: RipplesOptions): Promise<Ripples>;
  /**
   * Water under an element's content, over its CSS background picture or the source given: a canvas of its
   * own covers the element's padding box, under its content, which keeps every event; it follows the element's
   * size and the device's pixel ratio. `detach()` takes it away and leaves the element as it was.
   */
  static attach(element: HTMLElement, options?: AttachOptions): Promise<Ripples>;
  readonly width: number;
  readonly height: number;
  readonly seed: bigint;
  /** The water's scale, as asked or chosen for its size. */
  readonly waterScale: number;
  /** Whether light is drawn on the water's slopes. */
  readonly light: boolean;
  /** The frame step's kernel: 'wasm_simd128' or 'portable'. */
  readonly kernel: string;
  readonly playing: boolean;
  /** The canvas the water is drawn in: the one given, or the one laid under the element. */
  readonly canvas: HTMLCanvasElement;
  /** The element the water is attached to; null in a canvas of the caller's. */
  readonly element: HTMLElement | null;
  /** The video the water follows (for a MediaStream, the module's own); null over a picture. */
  readonly video: HTMLVideoElement | null;
  pointerDrops: boolean;
  /** Plays from the frame it stopped at, or follows the video again; a hidden page pauses a picture's water. */
  play(): void;
  pause(): void;
  /** Steps and draws a frame at once: a picture's next on the 50 ms grid, or the video's current one. */
  step(): void;
  /** A drop at pixel (x, y) of the water, y counted from the top. */
  dropAt(x: number, y: number): void;
  /** The latest frame's hash, as `ondel-render --hash` prints it. */
  frameHash(): bigint;
  /** Stops, lets go of every event and frees the engine's memory; attached water is taken off its element. */
  destroy(): void;
  /** Takes the water off the element it is attached to, leaving the element as it was: `destroy()` by another name. */
  detach(): void;
}

export interface WaterOptions {
  width: number;
  height: number;
  seed?: number | bigint;
  drops?: DropRule;
  dropsFrom?: DropsFrom;
  waterScale?: WaterScale;
  light?: Light;
  wasm?: WasmSource;
}

/**
 * The water without a page, in a WebAssembly instance of its own: runs wherever WebAssembly does. Under node,
 * give the module as `wasm`. After `destroy()` every member throws.
 */
export class Water {
  private constructor();
  static create(options: WaterOptions): Promise<Water>;
  readonly width: number;
  readonly height: number;
  readonly seed: bigint;
  /** The water's scale, as asked or chosen for the size. */
  readonly waterScale: number;
  /** Whether light is drawn on the water's slopes. */
  readonly light: boolean;
  /**
   * Where a picture of width x height goes on the water by a fit, as ondel-render places it: its top-left
   * corner (negative where it is cut off) and its size there.
   */
  place(fit: Fit, width: number, height: number): { x: number; y: number; width: number; height: number };
  readonly kernel: string;
  /** The window's frame tick in milliseconds: the grid a still picture is stepped on. */
  readonly frameTick: number;
  /** The window's background colour as CSS, where a laid-out picture does not reach. */
  readonly background: string;
  /** The source frame, RGBA, top row first: write each frame before its step. */
  readonly source: Uint8ClampedArray;
  /** The latest frame, RGBA, top row first. */
  readonly frame: Uint8ClampedArray;
  /**
   * The frame at `milliseconds` of the stream's clock: the drop ticks due by then, the drops where the source
   * moved since the frame before, then the step. A frame more than 500 ms after the one before, or before it,
   * starts the drops' clock afresh.
   */
  step(milliseconds: number): void;
  /** Still water, and the stream's clock and motion afresh, as at the start (after a seek). */
  restart(): void;
  dropAt(x: number, y: number): void;
  frameHash(): bigint;
  /** Frees the engine and its memory. */
  destroy(): void;
}
