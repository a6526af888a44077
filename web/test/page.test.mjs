// The page and the module in headless Chromium, served from 127.0.0.1:
// the hash page against ondel-render's own lines, the canvas as a person
// sees it, drops from a pointer, a hidden page, what failures say, and
// memory over many frames and over animations made and destroyed.
//
//   node page.test.mjs SITE ONDEL_RENDER [CHROMIUM]
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launch } from './browser.mjs';
import { serve } from './serve.mjs';

const [site, render, chromium] = process.argv.slice(2);
const pictures = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../tests/pictures');

let server, other, corsServer, browser;
before(async () => {
  server = await serve(path.resolve(site), { '/pictures/': pictures });
  other = await serve(path.resolve(site));  // another origin, without CORS headers
  corsServer = await serve(path.resolve(site), {}, { cors: true });  // another origin, with them
  browser = await launch(chromium);
});
after(async () => {
  await browser?.close();
  await Promise.all([server?.close(), other?.close(), corsServer?.close()]);
});

async function open(query = '?hash&frames=0') {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
  await page.goto(`${server.url}index.html${query}`);
  await page.waitForFunction(() => document.documentElement.dataset.state, { timeout: 60000 });
  const state = await page.evaluate(() => document.documentElement.dataset.state);
  assert.notEqual(state, 'error', errors.join('\n'));
  return page;
}

test('the hash page prints what ondel-render --hash prints', async (t) => {
  const cases = [
    { query: 'seed=7&size=97x61&frames=20', args: ['--seed', '7', '--size', '97x61', '--frames', '20'] },
    { query: 'seed=1&size=538x402&frames=6', args: ['--seed', '1', '--size', '538x402', '--frames', '6'] },
    // The picture's own size, 540 x 405.
    { query: 'seed=2026&frames=4', args: ['--seed', '2026', '--frames', '4'] },
    // Beyond the picture: the background colour right and below.
    { query: 'seed=3&size=601x420&frames=3', args: ['--seed', '3', '--size', '601x420', '--frames', '3'] },
    // width + height past 999: the steady drops of --drops auto, and a seed past 2^53.
    { query: 'seed=18446744073709551557&size=700x380&frames=8',
      args: ['--seed', '18446744073709551557', '--size', '700x380', '--frames', '8'] },
    { query: 'seed=5&size=64x64&frames=12&drops=design&picture=pictures/rgb.png',
      args: [path.join(pictures, 'rgb.png'), '--seed', '5', '--size', '64x64', '--frames', '12', '--drops', 'design'] },
  ];
  for (const c of cases) {
    await t.test(c.query, async () => {
      const want = execFileSync(render, [...c.args, '--hash'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      const page = await open(`?${c.query}&hash`);
      const got = await page.$eval('#hashes', (pre) => pre.textContent);
      await page.close();
      assert.equal(got, want);
    });
  }
});

// Mean absolute difference of two RGBA pixel arrays, and the spread of the first.
function compare(a, b) {
  let diff = 0, sum = 0, squares = 0, n = 0;
  for (let i = 0; i < a.length; i += 4) {
    for (let c = 0; c < 3; ++c) {
      diff += Math.abs(a[i + c] - b[i + c]);
      sum += a[i + c];
      squares += a[i + c] * a[i + c];
      ++n;
    }
  }
  return { difference: diff / n, spread: Math.sqrt(squares / n - (sum / n) ** 2) };
}

test('the canvas shows the picture, upright, with water moving over it', async (t) => {
  const page = await open('?seed=11');
  await page.waitForFunction(() => /^\d+$/.test(document.title), { timeout: 20000 });  // frames are drawn
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const shot = await (await page.$('#water')).screenshot({ encoding: 'base64' });
  // The screenshot and the picture, read back as pixels in the page.
  const { shown, upright, flipped, width, height } = await page.evaluate(async (png) => {
    const read = (source, flip) => {
      const canvas = new OffscreenCanvas(538, 402), context = canvas.getContext('2d');
      context.fillStyle = '#c0ffc0';
      context.fillRect(0, 0, 538, 402);
      if (flip) context.setTransform(1, 0, 0, -1, 0, 402);
      context.drawImage(source, 0, 0);
      return Array.from(context.getImageData(0, 0, 538, 402).data);
    };
    const screenshot = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob());
    const picture = await createImageBitmap(await (await fetch('background.jpg')).blob());
    return { shown: read(screenshot, false), upright: read(picture, false), flipped: read(picture, true),
             width: screenshot.width, height: screenshot.height };
  }, shot);
  await page.close();
  assert.deepEqual([width, height], [538, 402]);
  const right = compare(shown, upright), wrong = compare(shown, flipped);
  t.diagnostic(`mean difference ${right.difference} from the picture, ${wrong.difference} from it upside down; spread ${right.spread}`);
  assert.ok(right.spread > 20, `the canvas is nearly blank: spread ${right.spread}`);
  assert.ok(right.difference > 0.5, `no water moves over the picture: difference ${right.difference}`);
  assert.ok(right.difference * 3 < wrong.difference,
            `the canvas is not the picture upright: ${right.difference} from it, ${wrong.difference} from it upside down`);
});

// In a page of its own: two animations of one seed, 97 x 61 shown at twice
// the size, stepped alike, the first pointed at `point` (in its pixels)
// between steps. The frames' hashes before and after, and the pixels where
// the first frame after the pointing differs between the two.
async function pointAt(point, { pointerDrops = true, touch = false } = {}) {
  const page = await open();
  if (touch) await page.setViewport({ width: 800, height: 600, hasTouch: true });
  await page.evaluate(async (pointerDrops) => {
    const { Ripples } = await import('./ondel.js');
    const make = async (id) => {
      const canvas = document.createElement('canvas');
      canvas.id = id;
      canvas.style.cssText = 'display:block; width:194px; height:122px; border:3px solid black';
      document.body.prepend(canvas);
      return Ripples.create(canvas, 'background.jpg', { width: 97, height: 61, seed: 4, autoplay: false, pointerDrops });
    };
    const pair = [await make('pointed'), await make('still')];
    window.run = (steps) => {
      const hashes = [];
      for (let i = 0; i < steps; ++i) {
        for (const ripples of pair) ripples.step();
        hashes.push(pair.map((ripples) => String(ripples.frameHash())));
      }
      return hashes;
    };
    window.differing = () => {
      const [a, b] = ['pointed', 'still'].map((id) => document.getElementById(id).getContext('2d').getImageData(0, 0, 97, 61).data);
      const at = [];
      for (let i = 0; i < a.length; i += 4) {
        if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) at.push([(i / 4) % 97, Math.floor(i / 4 / 97)]);
      }
      return at;
    };
    window.done = () => pair.forEach((ripples) => ripples.destroy());
  }, pointerDrops);
  const before = await page.evaluate(() => window.run(5));
  const box = await (await page.$('#pointed')).boundingBox();
  const [x, y] = [box.x + 3 + 2 * point[0] + 1, box.y + 3 + 2 * point[1] + 1];  // inside the border, 2 CSS pixels a pixel
  if (touch) {
    await page.touchscreen.tap(x, y);
  } else {
    await page.mouse.click(x, y);
  }
  const after = await page.evaluate(() => window.run(1));
  const differing = await page.evaluate(() => window.differing());
  after.push(...(await page.evaluate(() => window.run(4))));
  await page.evaluate(() => window.done());
  await page.close();
  return { before, after, differing };
}

// A drop's disc reaches 4 pixels from its centre, the step's new heights one
// cell further and the slopes that move pixels one more: the first frame
// after it differs only there.
function assertDropAt(point, { before, after, differing }) {
  for (const [pointed, still] of before) assert.equal(pointed, still);
  for (const [pointed, still] of after) assert.notEqual(pointed, still);
  assert.ok(differing.length > 0);
  for (const [x, y] of differing) {
    assert.ok(Math.hypot(x - point[0], y - point[1]) <= 7, `(${x}, ${y}) differs, far from the drop at ${point}`);
  }
}

test('a click or a touch drops where it points, and only when pointer drops are on', async (t) => {
  await t.test('a click', async () => assertDropAt([30, 20], await pointAt([30, 20])));
  await t.test('a touch', async () => assertDropAt([80, 50], await pointAt([80, 50], { touch: true })));
  await t.test('a click with pointer drops off', async () => {
    const { after, differing } = await pointAt([30, 20], { pointerDrops: false });
    for (const [pointed, still] of after) assert.equal(pointed, still);
    assert.deepEqual(differing, []);
  });
});

test('a hidden page pauses the animation, which goes on from the frame it stopped at', async () => {
  const page = await open();
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  await page.evaluate(async () => {
    const { Ripples } = await import('./ondel.js');
    window.times = [];
    window.ripples = await Ripples.create(document.createElement('canvas'), 'background.jpg',
                                          { width: 97, height: 61, onFrame: ({ time }) => window.times.push(time) });
    window.hide = (hidden) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
      document.dispatchEvent(new Event('visibilitychange'));
      return window.times.length;
    };
  });
  await wait(800);
  const shown = await page.evaluate(() => window.hide(true));
  await wait(800);
  const hidden = await page.evaluate(() => window.times.length);
  await page.evaluate(() => window.hide(false));
  await wait(800);
  const times = await page.evaluate(() => {
    window.ripples.destroy();
    return window.times;
  });
  await page.close();
  assert.ok(shown > 2, `${shown} frames in 800 ms`);
  assert.equal(hidden, shown, 'frames while hidden');
  assert.ok(times.length > shown + 2, `${times.length - shown} frames after showing again`);
  // Shown again, the 50 ms grid goes on where it stopped instead of catching up.
  assert.ok(times[shown] - times[shown - 1] <= 150, `the frame after the pause is at ${times[shown]} ms, the last before it at ${times[shown - 1]} ms`);
});

// What `make` gives, run in a page with the module: the message of its
// failure, or 'made'.
async function failure(page, make, ...args) {
  return page.evaluate(async (make, ...args) => {
    const { Ripples, Water } = await import('./ondel.js');
    const canvas = document.createElement('canvas');
    try {
      const made = await (0, eval)(`(${make})`)({ Ripples, Water, canvas }, ...args);
      made.destroy();
      return 'made';
    } catch (error) {
      return `${error instanceof Error ? 'Error' : typeof error}: ${error.message}`;
    }
  }, make.toString(), ...args);
}

test('every failure is an Error that starts "ondel:" and says what to do', async (t) => {
  const page = await open();
  const cors = /another origin.*CORS headers \(Access-Control-Allow-Origin\) and set crossorigin="anonymous"/;
  const cases = [
    ['a picture from another origin', ({ Ripples, canvas }, url) => Ripples.create(canvas, url), `${other.url}background.jpg`,
     new RegExp(`^Error: ondel: cannot load ${other.url}background.jpg: .*${cors.source}`)],
    ['the same with CORS headers', ({ Ripples, canvas }, url) => Ripples.create(canvas, url), `${corsServer.url}background.jpg`, /^made$/],
    ['an <img> from another origin', async ({ Ripples, canvas }, url) => {
      const image = new Image();
      image.src = url;
      return Ripples.create(canvas, image);
    }, `${other.url}background.jpg`, new RegExp(`^Error: ondel: the picture comes from another origin without leave to read its pixels: serve it with CORS headers`)],
    ['the same with CORS headers and crossorigin', async ({ Ripples, canvas }, url) => {
      const image = new Image();
      image.crossOrigin = 'anonymous';
      image.src = url;
      return Ripples.create(canvas, image);
    }, `${corsServer.url}background.jpg`, /^made$/],
    ['no picture there', ({ Ripples, canvas }) => Ripples.create(canvas, 'missing.jpg'), null,
     /^Error: ondel: cannot load missing.jpg: 404 Not Found$/],
    ['not a picture', ({ Ripples, canvas }) => Ripples.create(canvas, 'page.css'), null,
     /^Error: ondel: not a picture the browser can decode \(.*\): give a JPEG, PNG, GIF, WebP or AVIF$/],
    ['a size beyond the limits', ({ Ripples, canvas }) => Ripples.create(canvas, 'background.jpg', { width: 23171, height: 23171 }),
     null, /^Error: ondel: 23171x23171 is too large for the water: .*: give a smaller width and height$/],
    ['no size', ({ Water }) => Water.create({ width: 1.5, height: 2 }), null,
     /^Error: ondel: 1.5x2 is no size for the water: width and height must be whole numbers$/],
    ['an unknown source of drops', ({ Water }) => Water.create({ width: 4, height: 4, dropsFrom: 'wind' }), null,
     /^Error: ondel: no source of drops "wind": rain, motion or both$/],
    ['an unknown fit', ({ Ripples, canvas }) => Ripples.create(canvas, 'background.jpg', { fit: 'stretch' }), null,
     /^Error: ondel: no fit "stretch": none, fill, contain or cover$/],
    ['a water scale out of range', ({ Water }) => Water.create({ width: 4, height: 4, waterScale: 17 }), null,
     /^Error: ondel: waterScale takes auto or a whole number from 1 to 16, not 17$/],
    ['a water scale that is not a number', ({ Water }) => Water.create({ width: 4, height: 4, waterScale: '2' }), null,
     /^Error: ondel: waterScale takes auto or a whole number from 1 to 16, not "2"$/],
    ['an unknown light', ({ Water }) => Water.create({ width: 4, height: 4, light: 'bright' }), null,
     /^Error: ondel: no light "bright": auto, on or off$/],
    ['a seed out of range', ({ Water }) => Water.create({ width: 4, height: 4, seed: -1 }), null,
     /^Error: ondel: the seed -1 is not within 0 \.\. 2\^64 - 1$/],
    ['an element without a background picture', ({ Ripples }) => Ripples.attach(document.body), null,
     /^Error: ondel: the element has no background picture \(background-image: none\): give the picture or video as the source option$/],
  ];
  for (const [what, make, url, want] of cases) {
    await t.test(what, async () => assert.match(await failure(page, make, url), want));
  }
  await page.close();

  await t.test('no WebAssembly', async () => {
    const bare = await browser.newPage();
    await bare.evaluateOnNewDocument(() => { delete globalThis.WebAssembly; });
    await bare.goto(`${server.url}index.html?seed=1`);
    await bare.waitForFunction(() => document.documentElement.dataset.state, { timeout: 60000 });
    const status = await bare.$eval('#status', (element) => element.textContent);
    await bare.close();
    assert.match(status, /^ondel: this browser has no WebAssembly, which the water runs in: use a browser of 2021 or later/);
  });
});

test('after destroy() every member says the animation was destroyed', async () => {
  const page = await open();
  const said = await page.evaluate(async () => {
    const { Ripples, Water } = await import('./ondel.js');
    // Each member of the class, tried on a destroyed one: what it throws.
    const tryAll = (made, type) => {
      made.destroy();
      const out = {};
      for (const name of Object.getOwnPropertyNames(type.prototype)) {
        if (name === 'constructor') continue;
        const { get, set, value } = Object.getOwnPropertyDescriptor(type.prototype, name);
        const tries = [];
        if (get) tries.push(() => get.call(made));
        if (set) tries.push(() => set.call(made, true));
        if (value) tries.push(() => value.call(made, 1, 1));
        out[name] = tries.map((attempt) => {
          try {
            attempt();
            return 'no error';
          } catch (error) {
            return error.message.replace(/: make another .*/, '');
          }
        });
      }
      return out;
    };
    const ripples = await Ripples.create(document.createElement('canvas'), 'background.jpg', { width: 97, height: 61 });
    const water = await Water.create({ width: 97, height: 61 });
    return { ripples: tryAll(ripples, Ripples), water: tryAll(water, Water) };
  });
  await page.close();
  for (const [type, message] of [['ripples', 'ondel: the animation was destroyed'], ['water', 'ondel: the water was destroyed']]) {
    const names = Object.keys(said[type]);
    assert.ok(names.length > 10, `${names.length} members of ${type}`);
    for (const name of names) {
      // Destroying again does nothing.
      const want = ['destroy', 'detach'].includes(name) ? ['no error'] : said[type][name].map(() => message);
      assert.deepEqual(said[type][name], want, `${type}.${name}`);
    }
  }
});

// The resident memory of Chromium's renderers, in bytes, after a full
// garbage collection in the page.
async function rendererMemory(page) {
  const cdp = await page.createCDPSession();
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  const session = await browser.target().createCDPSession();
  const { processInfo } = await session.send('SystemInfo.getProcessInfo');
  await session.detach();
  let resident = 0;
  for (const { type, id } of processInfo) {
    if (type !== 'renderer') continue;
    const status = await readFile(`/proc/${id}/status`, 'utf8');
    resident += 1024 * Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  }
  return { heap: usedSize, resident };
}

test('2,000 frames leave memory flat, and destroy() gives the memory back', async (t) => {
  const MB = 1024 * 1024;
  const page = await open();
  await page.evaluate(async () => {
    const { Ripples } = await import('./ondel.js');
    const canvas = document.createElement('canvas');
    document.body.append(canvas);
    window.ripples = await Ripples.create(canvas, 'background.jpg', { width: 538, height: 402, seed: 8, autoplay: false });
    window.steps = (n) => {
      for (let i = 0; i < n; ++i) window.ripples.step();
    };
    window.steps(100);
  });
  await t.test('2,000 frames', async () => {
    // Measured every 500 frames: the renderer settles in the first
    // thousand (its code tiers up, caches fill), a leak goes on growing.
    const memory = [await rendererMemory(page)];
    for (let i = 0; i < 4; ++i) {
      await page.evaluate(() => window.steps(500));
      memory.push(await rendererMemory(page));
    }
    const grew = (from, key) => (memory[4][key] - memory[from][key]) / MB;
    t.diagnostic(`resident memory grew ${grew(0, 'resident')} MB in 2,000 frames, ${grew(2, 'resident')} MB in the last 1,000; ` +
                 `the JavaScript heap ${grew(0, 'heap')} MB`);
    // A frame is 0.86 MB: a leak of 4 kB a frame would be 4 MB a thousand.
    assert.ok(grew(2, 'resident') < 4, 'resident memory grows');
    assert.ok(grew(0, 'resident') < 16, 'resident memory grew');
    assert.ok(grew(0, 'heap') < 1, 'the JavaScript heap grew');
  });
  await t.test('animations made and destroyed', async () => {
    await page.evaluate(() => window.ripples.destroy());
    const start = await rendererMemory(page);
    // Each 1920 x 1080 animation takes about 35 MB of WebAssembly memory.
    await page.evaluate(async () => {
      const { Ripples } = await import('./ondel.js');
      const canvas = document.createElement('canvas');
      for (let i = 0; i < 8; ++i) {
        const ripples = await Ripples.create(canvas, 'background.jpg', { width: 1920, height: 1080, autoplay: false });
        ripples.step();
        ripples.destroy();
      }
    });
    const end = await rendererMemory(page);
    t.diagnostic(`resident ${(end.resident - start.resident) / MB} MB`);
    assert.ok(end.resident - start.resident < 50 * MB, `resident memory grew by ${(end.resident - start.resident) / MB} MB`);
  });
  await page.close();
});
