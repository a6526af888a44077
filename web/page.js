// The page: the window's animation over the built-in picture, or over a
// picture of your own; with `?hash`, the frames' hashes as
// `ondel-render --hash` prints them, and nothing else.
//
//   index.html?seed=7&size=97x61&frames=20&hash   (picture=URL for another picture,
//                                                   drops=auto|design|steady)
import { Ripples, loadPicture } from './ondel.js';

/** @import { DropRule, Picture, RipplesOptions } from './ondel.js' */

const WINDOW = { width: 538, height: 402 };  // the window's client area
const LARGEST = { width: 1920, height: 1080 };  // own pictures beyond this are scaled down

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
function seedParam() {
  const seed = params.get('seed');
  if (seed === null) return undefined;
  if (!/^\d+$/.test(seed)) throw new Error(`seed=${seed}: not a whole number`);
  return BigInt(seed);
}

/** @type {Ripples | null} */
let ripples = null;

/**
 * @param {Picture} picture
 * @param {RipplesOptions} options
 */
async function show(picture, options) {
  ripples?.destroy();
  ripples = null;
  ripples = await Ripples.create(canvas, picture, {
    ...options,
    pointerDrops: pointerDrops.checked,
    onFrame: ({ milliseconds }) => {
      caption.textContent = document.title = String(milliseconds);
    },
  });
  caption.textContent = document.title = 'Ondel';
  status.classList.remove('error');
  status.textContent = `${ripples.width} × ${ripples.height}, seed ${ripples.seed}, ${ripples.kernel}`;
  document.documentElement.dataset.state = 'playing';
}

/**
 * A picture of one's own at its size, scaled down to fit 1920 x 1080.
 * @param {File} file
 */
async function showOwn(file) {
  const bitmap = await loadPicture(file);
  const scale = Math.min(1, LARGEST.width / bitmap.width, LARGEST.height / bitmap.height);
  const width = Math.max(1, Math.round(bitmap.width * scale)), height = Math.max(1, Math.round(bitmap.height * scale));
  try {
    await show(bitmap, { width, height, fit: 'fill' });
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
