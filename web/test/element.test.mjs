// Water attached to an element in headless Chromium: a page's header with
// a CSS background picture gets water over that picture and under its
// content, which keeps its events; the water follows the header's size and
// the device's pixel ratio; pointer drops come from the header's own
// events; detach() leaves the header as it was; and a background from
// another origin is refused unless served with CORS headers.
//
//   node element.test.mjs SITE CHROMIUM
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launch } from './browser.mjs';
import { serve } from './serve.mjs';

const [site, chromium] = process.argv.slice(2).map((file) => path.resolve(file));

// Headers of 600 x 200 CSS pixels, a padding of 10 and a border of 5, with
// the built-in picture as their background (from `BACKGROUND`), a heading
// and a button.
const PAGE = `<!doctype html>
<meta charset="utf-8">
<style>
  body { margin: 0; }
  header { box-sizing: content-box; width: 600px; height: 200px; padding: 10px; border: 5px solid #234;
           background: url(BACKGROUND) center / cover; color: white; font: bold 40px sans-serif; }
  header.taller { height: 260px; }
  h1 { margin: 0; font-size: 40px; }
</style>
<header id="a"><h1>Water</h1><button id="press">Press</button></header>
<header id="b"><h1>Water</h1></header>
<header id="c"><h1>Water</h1></header>
<p>After the headers</p>
<script type="module">
  import { Ripples } from '/ondel.js';
  window.Ripples = Ripples;
  window.pressed = 0;
  document.getElementById('press').addEventListener('click', () => ++window.pressed);
  document.documentElement.dataset.state = 'ready';
</script>
`;

let folder, server, other, corsServer, browser;
before(async () => {
  folder = await mkdtemp(path.join(os.tmpdir(), 'ondel-element-'));
  server = await serve(site, { '/pages/': folder });
  other = await serve(site);  // another origin, without CORS headers
  corsServer = await serve(site, {}, { cors: true });  // another origin, with them
  for (const [name, background] of [['here', '/background.jpg'], ['other', `${other.url}background.jpg`],
                                    ['cors', `${corsServer.url}background.jpg`]]) {
    await writeFile(path.join(folder, `${name}.html`), PAGE.replace('BACKGROUND', background));
  }
  browser = await launch(chromium);
});
after(async () => {
  await browser?.close();
  await Promise.all([server?.close(), other?.close(), corsServer?.close()]);
  await rm(folder, { recursive: true, force: true });
});

async function open(name = 'here', viewport = { width: 1000, height: 900, deviceScaleFactor: 1 }) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  await page.goto(`${server.url}pages/${name}.html`);
  await page.waitForFunction(() => document.documentElement.dataset.state === 'ready', { timeout: 60000 });
  return page;
}

// How the header stands in the page, to be the same before and after.
const describe = (page) => page.evaluate(() => {
  const header = document.getElementById('a'), style = getComputedStyle(header);
  return { html: header.outerHTML, style: header.getAttribute('style'), position: style.position,
           isolation: style.isolation, touchAction: style.touchAction, box: JSON.stringify(header.getBoundingClientRect()) };
});

test('a header gets water over its background and under its content; detach() leaves it as it was', async () => {
  const page = await open();
  const before = await describe(page);
  const attached = await page.evaluate(async () => {
    const header = document.getElementById('a');
    window.ripples = await Ripples.attach(header, { seed: 3n });
    const { canvas } = window.ripples;
    const hashes = new Set();
    const deadline = performance.now() + 30000;
    while (hashes.size < 4 && performance.now() < deadline) {
      hashes.add(String(window.ripples.frameHash()));
      await new Promise((resolve) => setTimeout(resolve, 60));
    }
    window.ripples.pause();
    const box = canvas.getBoundingClientRect(), outer = header.getBoundingClientRect();
    const button = document.getElementById('press').getBoundingClientRect();
    return {
      distinct: hashes.size,
      parent: canvas.parentElement === header,
      element: window.ripples.element === header,
      size: [canvas.width, canvas.height, window.ripples.width, window.ripples.height],
      // The padding box: inside the 5-pixel border.
      box: [box.left - outer.left, box.top - outer.top, box.width, box.height],
      atButton: document.elementFromPoint(button.left + 5, button.top + 5)?.id,
      atCorner: document.elementFromPoint(outer.right - 20, outer.bottom - 20)?.id,
    };
  });
  assert.ok(attached.distinct >= 4, `${attached.distinct} distinct frames`);
  assert.deepEqual({ ...attached, distinct: 0 }, {
    distinct: 0, parent: true, element: true, size: [620, 220, 620, 220], box: [5, 5, 620, 220],
    atButton: 'press', atCorner: 'a',
  });

  // What shows is the water: a screenshot of the header's lower right,
  // clear of its content, is the canvas's frame there.
  const corner = { x: 5 + 400, y: 5 + 120, width: 200, height: 80 };
  const shot = await page.screenshot({ clip: corner, encoding: 'base64' });
  const difference = await page.evaluate(async (png, corner) => {
    const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob());
    const read = new OffscreenCanvas(corner.width, corner.height).getContext('2d');
    read.drawImage(bitmap, 0, 0);
    const shown = read.getImageData(0, 0, corner.width, corner.height).data;
    const frame = window.ripples.canvas.getContext('2d').getImageData(corner.x - 5, corner.y - 5, corner.width, corner.height).data;
    let sum = 0;
    for (let i = 0; i < shown.length; ++i) if (i % 4 !== 3) sum += Math.abs(shown[i] - frame[i]);
    return sum / (shown.length * 0.75);
  }, shot, corner);
  assert.ok(difference < 1, `the screenshot differs from the water's frame by ${difference} on average`);

  await page.click('#press');
  assert.equal(await page.evaluate(() => window.pressed), 1, 'the button under the water took no click');

  await page.evaluate(() => window.ripples.detach());
  assert.deepEqual(await describe(page), before);
  assert.equal(await page.$$eval('canvas', (canvases) => canvases.length), 0);
  await assert.rejects(page.evaluate(() => window.ripples.width), /ondel: the animation was destroyed/);
  await page.close();
});

test("the water follows the header's size and a device pixel ratio of 2, keeping its seed", async () => {
  const page = await open();
  await page.evaluate(async () => {
    window.ripples = await Ripples.attach(document.getElementById('a'), { seed: 5n });
    window.sizes = () => {
      const { canvas } = window.ripples, box = canvas.getBoundingClientRect();
      return [window.ripples.width, window.ripples.height, canvas.width, canvas.height, box.width, box.height];
    };
  });
  const sizes = async (want) => {
    await page.waitForFunction((want) => JSON.stringify(window.sizes()) === JSON.stringify(want), { timeout: 30000 }, want)
      .catch(async () => assert.deepEqual(await page.evaluate(() => window.sizes()), want));
  };
  await sizes([620, 220, 620, 220, 620, 220]);
  await page.evaluate(() => document.getElementById('a').classList.add('taller'));
  await sizes([620, 280, 620, 280, 620, 280]);
  await page.setViewport({ width: 1000, height: 900, deviceScaleFactor: 2 });
  await sizes([1240, 560, 1240, 560, 620, 280]);
  // Remade water plays on, with the seed it had.
  const after = await page.evaluate(async () => {
    const first = String(window.ripples.frameHash());
    const deadline = performance.now() + 30000;
    while (String(window.ripples.frameHash()) === first && performance.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return { seed: String(window.ripples.seed), moved: String(window.ripples.frameHash()) !== first,
             playing: window.ripples.playing };
  });
  assert.deepEqual(after, { seed: '5', moved: true, playing: true });
  await page.evaluate(() => window.ripples.detach());
  await page.close();
});

test('attached at a device pixel ratio of 2, the water has two pixels a CSS pixel', async () => {
  const page = await open('here', { width: 1000, height: 900, deviceScaleFactor: 2 });
  const sizes = await page.evaluate(async () => {
    const ripples = await Ripples.attach(document.getElementById('b'), { autoplay: false });
    const fixed = await Ripples.attach(document.getElementById('c'), { autoplay: false, pixelRatio: 0.5 });
    const sizes = [ripples.width, ripples.height, fixed.width, fixed.height];
    ripples.detach();
    fixed.detach();
    return sizes;
  });
  await page.close();
  assert.deepEqual(sizes, [1240, 440, 310, 110]);
});

test("pointer drops come from the element's own events, its content's too", async () => {
  const page = await open();
  // Three headers' water of one seed, stepped alike: a's takes pointer
  // drops, b's does not, c's is never pointed at.
  await page.evaluate(async () => {
    const attach = (id, pointerDrops) =>
      Ripples.attach(document.getElementById(id), { seed: 4n, autoplay: false, pointerDrops, pixelRatio: 1 });
    window.all = [await attach('a', true), await attach('b', false), await attach('c', false)];
    window.run = (steps) => {
      for (let i = 0; i < steps; ++i) for (const ripples of window.all) ripples.step();
      return window.all.map((ripples) => String(ripples.frameHash()));
    };
    window.differing = () => {
      const [a, , c] = window.all.map((ripples) => ripples.canvas.getContext('2d').getImageData(0, 0, 620, 220).data);
      const at = [];
      for (let i = 0; i < a.length; i += 4) {
        if (a[i] !== c[i] || a[i + 1] !== c[i + 1] || a[i + 2] !== c[i + 2]) at.push([(i / 4) % 620, Math.floor(i / 4 / 620)]);
      }
      return at;
    };
  });
  const [a0, b0, c0] = await page.evaluate(() => window.run(5));
  assert.ok(a0 === b0 && b0 === c0);
  // On the heading, the header's content: 20 and 25 CSS pixels into the
  // padding box, which is its water's (20, 25).
  const point = [20, 25];
  for (const id of ['a', 'b']) {
    const box = await (await page.$(`#${id}`)).boundingBox();
    await page.mouse.click(box.x + 5 + point[0] + 0.5, box.y + 5 + point[1] + 0.5);
  }
  const [a1, b1, c1] = await page.evaluate(() => window.run(1));
  const differing = await page.evaluate(() => window.differing());
  await page.evaluate(() => window.all.forEach((ripples) => ripples.detach()));
  await page.close();
  assert.equal(b1, c1, 'a header without pointer drops dropped');
  assert.notEqual(a1, c1, 'the click did not drop');
  assert.ok(differing.length > 0);
  for (const [x, y] of differing) {
    assert.ok(Math.hypot(x - point[0], y - point[1]) <= 7, `(${x}, ${y}) differs, far from the drop at ${point}`);
  }
});

test('a background from another origin is refused unless served with CORS headers', async () => {
  const attach = async (name) => {
    const page = await open(name);
    const result = await page.evaluate(async () => {
      try {
        const ripples = await Ripples.attach(document.getElementById('a'), { autoplay: false });
        ripples.detach();
        return 'attached';
      } catch (error) {
        return `${error.constructor.name}: ${error.message}`;
      }
    });
    await page.close();
    return result;
  };
  assert.match(await attach('other'), /^Error: ondel: cannot load http:.*background\.jpg: .*another origin.*CORS headers/);
  assert.equal(await attach('cors'), 'attached');
});
