// The page: the window's animation over the built-in picture, or over a
// picture or a video of your own; with `?hash`, the frames' hashes as
// `ondel-render --hash` prints them, and nothing else.
//
//   index.html?seed=7&size=97x61&frames=20&hash   (picture=URL for another picture,
//                                                   drops=auto|design|steady)
import { Ripples, loadPicture } from './ondel.js';

/** @import { DropRule, Light, RipplesOptions, Source, WaterScale } from './ondel.js' */

const WINDOW = { width: 538, height: 402 };  // the window's client area
const LARGEST = { width: 1920, height: 1080 };  // own pictures and videos beyond this are scaled down

/**
 * The page's element of that id, of that kind.
 * @template {HTMLElement} T
 * @param {string} id
 * @param {new () => T} kind
 * @returns {T}
 */
function element(id, kind) {
  const found = document.getElementById(id);
  if (!(found instanceof kind)) throw new Error(`the page has no ${kind.name} #${id}`);
  return found;
}

const params = new URLSearchParams(location.search);
const canvas = element('water', HTMLCanvasElement);
const caption = element('caption', HTMLElement);
const status = element('status', HTMLElement);
const pointerDrops = element('pointer-drops', HTMLInputElement);

/** @param {unknown} error */
function fail(error) {
  const line = String(error instanceof Error ? error.message : error).replace(/^(ondel: )?/, 'ondel: ');
  status.textContent = line;
  status.classList.add('error');
  document.documentElement.dataset.state = 'error';
  console.error(line);
}

/**
 * "97x61" as numbers.
 * @param {string} text
 */
function size(text) {
  const match = /^(\d+)x(\d+)$/.exec(text);
  if (!match) throw new Error(`size=${text}: not WIDTHxHEIGHT`);
  return { width: Number(match[1]), height: Number(match[2]) };
}

async function hashes() {
  document.body.classList.add('hash');
  const out = element('hashes', HTMLElement);
  out.hidden = false;
  const frames = Number(params.get('frames') ?? 20);
  if (!Number.isInteger(frames) || frames < 0) throw new Error(`frames=${params.get('frames')}: not a count`);
  const sizeParam = params.get('size');
  /** @type {RipplesOptions} */
  const options = {
    seed: seedParam(),
    drops: /** @type {DropRule} */ (params.get('drops') ?? 'auto'),  // the module names the rules it knows
    waterScale: waterScaleParam(params.get('waterScale')),
    light: /** @type {Light} */ (params.get('light') ?? 'auto'),
    autoplay: false,
    ...(sizeParam === null ? {} : size(sizeParam)),
  };
  const ripples = await Ripples.create(canvas, params.get('picture') ?? 'background.jpg', options);
  let lines = '';
  for (let n = 1; n <= frames; ++n) {
    ripples.step();
    lines += `${n} ${ripples.frameHash().toString(16).padStart(16, '0')}\n`;
  }
  ripples.destroy();
  out.textContent = lines;
  document.documentElement.dataset.state = 'done';
}

// seed=N as a number of any size, or none for a random seed.
/**
 * The water scale a query asks for: 'auto', or a number the module judges.
 * @param {string | null} text
 * @returns {WaterScale}
 */
function waterScaleParam(text) {
  return text === null || text === 'auto' ? 'auto' : Number(text);
}

function seedParam() {
  const seed = params.get('seed');
  if (seed === null) return undefined;
  if (!/^\d+$/.test(seed)) throw new Error(`seed=${seed}: not a whole number`);
  return BigInt(seed);
}

/** @type {Ripples | null} */
let ripples = null;
/** @type {HTMLVideoElement | null} */
let video = null;  // a video of one's own, playing under the water

/**
 * @param {Source} source
 * @param {RipplesOptions} options
 */
async function show(source, options) {
  ripples?.destroy();
  ripples = null;
  if (video && video !== source) stopVideo(video);
  video = source instanceof HTMLVideoElement ? source : null;
  ripples = await Ripples.create(canvas, source, {
    ...options,
    pointerDrops: pointerDrops.checked,
    onFrame: ({ milliseconds }) => {
      caption.textContent = document.title = String(milliseconds);
    },
  });
  caption.textContent = document.title = 'Ondel';
  status.classList.remove('error');
  status.textContent = `${ripples.width} × ${ripples.height}${video ? ' video' : ''}, seed ${ripples.seed}, ${ripples.kernel}`;
  document.documentElement.dataset.state = 'playing';
}

/** @param {HTMLVideoElement} old */
function stopVideo(old) {
  old.pause();
  URL.revokeObjectURL(old.src);
  old.removeAttribute('src');
  old.load();
}

/**
 * A size scaled down to fit 1920 x 1080.
 * @param {number} width
 * @param {number} height
 */
function fitted(width, height) {
  const scale = Math.min(1, LARGEST.width / width, LARGEST.height / height);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/**
 * A video of one's own, muted and looping, with drops from its motion and
 * the rain.
 * @param {File} file
 */
async function showVideo(file) {
  const own = document.createElement('video');
  own.muted = own.loop = own.playsInline = true;
  own.src = URL.createObjectURL(file);
  try {
    await new Promise((resolve, reject) => {
      own.addEventListener('loadedmetadata', resolve, { once: true });
      own.addEventListener('error', () => reject(new Error(`${file.name} is not a video this browser plays`)), { once: true });
    });
    await own.play();
    await show(own, { ...fitted(own.videoWidth, own.videoHeight), fit: 'fill', dropsFrom: 'both' });
  } catch (error) {
    stopVideo(own);
    throw error;
  }
}

/**
 * A picture or a video of one's own at its size, scaled down to fit
 * 1920 x 1080.
 * @param {File} file
 */
async function showOwn(file) {
  if (file.type.startsWith('video/')) return showVideo(file);
  const bitmap = await loadPicture(file);
  try {
    await show(bitmap, { ...fitted(bitmap.width, bitmap.height), fit: 'fill' });
  } finally {
    bitmap.close();
  }
}

function animate() {
  pointerDrops.addEventListener('change', () => {
    if (ripples) ripples.pointerDrops = pointerDrops.checked;
  });
  const picker = element('file', HTMLInputElement);
  picker.addEventListener('change', () => {
    const file = picker.files?.[0];
    if (file) showOwn(file).catch(fail);
  });
  /** @param {boolean} on */
  const dragging = (on) => (/** @type {DragEvent} */ event) => {
    event.preventDefault();
    document.body.classList.toggle('dragging', on);
  };
  document.addEventListener('dragenter', dragging(true));
  document.addEventListener('dragover', dragging(true));
  document.addEventListener('dragleave', dragging(false));
  document.addEventListener('drop', (event) => {
    dragging(false)(event);
    const file = event.dataTransfer?.files[0];
    if (file) showOwn(file).catch(fail);
  });
  return show('background.jpg', { ...WINDOW, seed: seedParam() });
}

(params.has('hash') ? hashes() : animate()).catch(fail);
