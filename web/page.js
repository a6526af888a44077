// The page: the window's animation over the built-in picture, or over a
// picture of your own; with `?hash`, the frames' hashes as
// `ondel-render --hash` prints them, and nothing else.
//
//   index.html?seed=7&size=97x61&frames=20&hash   (picture=URL for another picture,
//                                                   drops=auto|design|steady)
import { Ripples, loadPicture } from './ondel.js';

const WINDOW = { width: 538, height: 402 };  // the window's client area
const LARGEST = { width: 1920, height: 1080 };  // own pictures beyond this are scaled down

const params = new URLSearchParams(location.search);
const canvas = document.getElementById('water');
const caption = document.getElementById('caption');
const status = document.getElementById('status');
const pointerDrops = document.getElementById('pointer-drops');

function fail(error) {
  const line = String(error?.message ?? error).replace(/^(ondel: )?/, 'ondel: ');
  status.textContent = line;
  status.classList.add('error');
  document.documentElement.dataset.state = 'error';
  console.error(line);
}

// "97x61" as numbers.
function size(text) {
  const match = /^(\d+)x(\d+)$/.exec(text);
  if (!match) throw new Error(`size=${text}: not WIDTHxHEIGHT`);
  return { width: Number(match[1]), height: Number(match[2]) };
}

async function hashes() {
  document.body.classList.add('hash');
  const out = document.getElementById('hashes');
  out.hidden = false;
  const frames = Number(params.get('frames') ?? 20);
  if (!Number.isInteger(frames) || frames < 0) throw new Error(`frames=${params.get('frames')}: not a count`);
  const options = {
    seed: params.has('seed') ? BigInt(params.get('seed')) : undefined,
    drops: params.get('drops') ?? 'auto',
    autoplay: false,
    ...(params.has('size') ? size(params.get('size')) : {}),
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

let ripples = null;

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

// A picture of one's own at its size, scaled down to fit 1920 x 1080.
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
  document.getElementById('file').addEventListener('change', (event) => {
    const [file] = event.target.files;
    if (file) showOwn(file).catch(fail);
  });
  const dragging = (on) => (event) => {
    event.preventDefault();
    document.body.classList.toggle('dragging', on);
  };
  document.addEventListener('dragenter', dragging(true));
  document.addEventListener('dragover', dragging(true));
  document.addEventListener('dragleave', dragging(false));
  document.addEventListener('drop', (event) => {
    dragging(false)(event);
    const [file] = event.dataTransfer.files;
    if (file) showOwn(file).catch(fail);
  });
  return show('background.jpg', { ...WINDOW, seed: params.get('seed') ?? undefined });
}

(params.has('hash') ? hashes() : animate()).catch(fail);
