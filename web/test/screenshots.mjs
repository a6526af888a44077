// The README's screenshots of the web module, one for each way to use it:
// in a canvas (the page), under an element (a page's header over its CSS
// background) and over a playing video (made here by the ffmpeg program
// from the built-in picture, with the icon crossing it). Taken in headless
// Chromium, then scaled and reduced to 256 colours by ffmpeg, to keep the
// PNG files small.
//
//   node screenshots.mjs SITE OUT     (the built site/, and where the PNG files go: doc/)
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launch } from './browser.mjs';
import { serve } from './serve.mjs';

const [site, out] = process.argv.slice(2).map((file) => path.resolve(file));
const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../assets');
const folder = await mkdtemp(path.join(os.tmpdir(), 'ondel-shots-'));
const ffmpeg = (...args) => execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...args]);

// Six seconds of the built-in picture with the icon gliding across it.
ffmpeg('-loop', '1', '-framerate', '25', '-i', path.join(assets, 'background.jpg'), '-i', path.join(assets, 'icon-256.png'),
       '-filter_complex', "[1]scale=96:96[icon];[0][icon]overlay=x='30+t*70':y='140+50*sin(t*2.5)',format=yuv420p",
       '-t', '6', '-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '2M',
       path.join(folder, 'glide.webm'));

await writeFile(path.join(folder, 'header.html'), `<!doctype html>
<meta charset="utf-8">
<style>
  body { margin: 0; font: 16px/1.5 system-ui, sans-serif; color: #1d2b2a; background: #f4f7f6; }
  header { height: 230px; padding: 28px 40px; background: url(/background.jpg) center / cover; color: white;
           text-shadow: 0 2px 6px rgb(0 0 0 / 70%); }
  header h1 { margin: 0; font-size: 48px; }
  header p { margin: 8px 0 0; font-size: 20px; }
  nav a { display: inline-block; margin: 22px 16px 0 0; padding: 6px 14px; border-radius: 4px; background: rgb(255 255 255 / 85%);
          color: #1d2b2a; text-decoration: none; text-shadow: none; }
  main { padding: 16px 40px; }
</style>
<header id="header">
  <h1>The pool</h1>
  <p>A header with a CSS background, under water</p>
  <nav><a href="#">Visit</a><a href="#">Tiles</a><a href="#">Stones</a></nav>
</header>
<main><p>The page goes on below the header, untouched.</p></main>
<script type="module">
  import { Ripples } from '/ondel.js';
  const ripples = await Ripples.attach(document.getElementById('header'), { seed: 11n, pointerDrops: true });
  for (const [x, y] of [[220, 200], [640, 120], [900, 230]]) ripples.dropAt(x, y);
  window.ready = true;
</script>
`);

await writeFile(path.join(folder, 'video.html'), `<!doctype html>
<meta charset="utf-8">
<style>
  body { margin: 0; padding: 12px; background: #1d2b2a; }
  canvas { display: block; }
</style>
<canvas id="water"></canvas>
<script type="module">
  import { Ripples } from '/ondel.js';
  const video = document.createElement('video');
  video.muted = true;
  video.loop = true;
  video.src = 'glide.webm';
  await video.play();
  await Ripples.create(document.getElementById('water'), video, { seed: 3n, dropsFrom: 'both' });
  window.ready = true;
</script>
`);

const server = await serve(site, { '/shots/': folder });
const browser = await launch(undefined, ['--autoplay-policy=no-user-gesture-required']);
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A screenshot of the page's `selector`, after `settle` milliseconds,
// scaled to `width` and reduced to 256 colours.
async function shoot(url, selector, name, { width, settle, viewport = { width: 1000, height: 700 } }) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  await page.goto(`${server.url}${url}`);
  await page.waitForFunction(() => window.ready || document.documentElement.dataset.state === 'playing', { timeout: 60000 });
  await wait(settle);
  const shot = path.join(folder, `${name}-full.png`);
  await (await page.$(selector)).screenshot({ path: shot });
  await page.close();
  ffmpeg('-i', shot, '-vf', `scale=${width}:-1:flags=lanczos,split[a][b];[a]palettegen=max_colors=256[p];[b][p]paletteuse=dither=sierra2_4a`,
         path.join(out, `${name}.png`));
  console.log(`${path.join(out, `${name}.png`)}`);
}

try {
  await shoot('index.html?seed=7', '#window', 'web-canvas', { width: 420, settle: 2500 });
  await shoot('shots/header.html', 'body', 'web-element', { width: 560, settle: 2000, viewport: { width: 1000, height: 400 } });
  await shoot('shots/video.html', '#water', 'web-video', { width: 420, settle: 3000 });
} finally {
  await browser.close();
  await server.close();
  await rm(folder, { recursive: true, force: true });
}
