// Ondel in the browser: a picture seen through animated water in a <canvas>.

/** Where the engine's WebAssembly comes from: by default ondel-simd.wasm or ondel.wasm beside ondel.js. */
export type WasmSource = WebAssembly.Module | BufferSource | string | URL;

/** How a drop meets the water, as ondel-render's --drops: 'auto' (the default) is 'design' up to width + height = 999, else 'steady'. */
export type DropRule = 'auto' | 'design' | 'steady';

/** A picture: a URL, a Blob or File, an <img>, an ImageBitmap, or anything createImageBitmap takes. */
export type Picture = string | URL | Blob | ImageBitmap | ImageData | CanvasImageSource;

/** Whether this browser runs WebAssembly SIMD, and so the SIMD build. */
export const simd: boolean;

/** A picture decoded as an ImageBitmap, colours as the file holds them (no colour profile applied). */
export function loadPicture(picture: Picture): Promise<ImageBitmap>;

export interface RipplesOptions {
  /** The animation's size in pixels; by default the picture's. */
  width?: number;
  height?: number;
  /**
   * How the picture meets that size: 'none' (the default) from the top-left corner, unscaled, as the
   * desktop window lays it out; 'fill' stretched to it; 'cover' scaled to cover it, centred.
   */
  fit?: 'none' | 'fill' | 'cover';
  /** A CSS colour where the picture does not reach; the window's light green by default. */
  background?: string;
  /** The same seed, size and picture give the same frames; random by default. */
  seed?: number | bigint;
  drops?: DropRule;
  /** Drops where the canvas is clicked, touched or dragged on; off by default, as in the window. */
  pointerDrops?: boolean;
  /** Plays at once; true by default. */
  autoplay?: boolean;
  /** After each frame is drawn: the milliseconds its step and drawing took, and its time on the 50 ms grid. */
  onFrame?: (frame: { milliseconds: number; time: number }) => void;
  wasm?: WasmSource;
}

/** The animation in a canvas, on the window's schedule: a frame every 50 ms, drops every 45 ms. */
export class Ripples {
  private constructor();
  static create(canvas: HTMLCanvasElement, picture: Picture, options?: RipplesOptions): Promise<Ripples>;
  readonly width: number;
  readonly height: number;
  readonly seed: bigint;
  /** The frame step's kernel: 'wasm_simd128' or 'portable'. */
  readonly kernel: string;
  readonly playing: boolean;
  pointerDrops: boolean;
  /** Plays from the frame it stopped at; a hidden page pauses it until shown again. */
  play(): void;
  pause(): void;
  /** Steps and draws the next frame at once (for a paused animation). */
  step(): void;
  /** A drop at pixel (x, y), y counted from the top. */
  dropAt(x: number, y: number): void;
  /** The latest frame's hash, as `ondel-render --hash` prints it. */
  frameHash(): bigint;
  /** Stops, lets go of the canvas's events and frees the engine's memory. */
  destroy(): void;
}

export interface WaterOptions {
  width: number;
  height: number;
  seed?: number | bigint;
  drops?: DropRule;
  wasm?: WasmSource;
}

/** The water without a page, in a WebAssembly instance of its own: runs wherever WebAssembly does. */
export class Water {
  private constructor();
  static create(options: WaterOptions): Promise<Water>;
  readonly width: number;
  readonly height: number;
  readonly seed: bigint;
  readonly kernel: string;
  /** The window's frame tick in milliseconds: the grid Ripples steps on. */
  readonly frameTick: number;
  /** The window's background colour as CSS, where a laid-out picture does not reach. */
  readonly background: string;
  /** The picture, RGBA, top row first: write it before the first step. */
  readonly source: Uint8ClampedArray;
  /** The latest frame, RGBA, top row first. */
  readonly frame: Uint8ClampedArray;
  /** The frame at `milliseconds` of the stream's clock: the drop ticks due by then, then the step. */
  step(milliseconds: number): void;
  dropAt(x: number, y: number): void;
  frameHash(): bigint;
  /** Frees the engine and its memory. */
  destroy(): void;
}
