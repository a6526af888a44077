// The page's cost in Chromium: the animation at 1920 x 1080 (the built-in
// picture stretched to it) on the window's schedule for a while, headless.
// Prints the frames drawn a second, the page's own milliseconds a frame
// (step and drawing, as the caption shows them, but to a hundredth) and the
// processor time all of Chromium's processes took, as a share of one core.
// The water at the scale the module chooses for the size, or at SCALE.
//
//   node bench/web_page_speed.mjs SITE [SECONDS] [WIDTHxHEIGHT] [SCALE]
import path from 'node:path';

import { launch } from '../web/test/browser.mjs';
import { serve } from '../web/test/serve.mjs';

const [site, seconds = '20', size = '1920x1080', scale = 'auto'] = process.argv.slice(2);
const [width, height] = size.split('x').map(Number);
const server = await serve(path.resolve(site));
const browser = await launch();
try {
  const page = await browser.newPage();
  await page.setViewport({ width, height });  // the canvas at its own size, unscaled
  await page.goto(`${server.url}index.html?hash&frames=0`);
  await page.waitForFunction(() => document.documentElement.dataset.state === 'done');
  await page.evaluate(async (width, height, scale) => {
    const { Ripples } = await import('./ondel.js');
    const canvas = document.createElement('canvas');
    canvas.style.cssText = 'position: fixed; left: 0; top: 0';
    document.body.prepend(canvas);
    window.frames = [];
    window.ripples = await Ripples.create(canvas, 'background.jpg', {
      width, height, fit: 'fill', seed: 1, waterScale: scale === 'auto' ? 'auto' : Number(scale),
      // The caption's measure, to a hundredth of a millisecond.
      onFrame: () => window.frames.push(performance.now() - window.frameStart),
    });
    window.kernel = `${window.ripples.kernel}, water scale ${window.ripples.waterScale}`;
    // The time of each frame's step and drawing, from the start of the
    // animation frame callback that draws it.
    const request = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => request((now) => {
      window.frameStart = performance.now();
      callback(now);
    });
  }, width, height, scale);
  // Past the start and the code's tier-up.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const session = await browser.target().createCDPSession();
  const cpu = async () => (await session.send('SystemInfo.getProcessInfo')).processInfo.reduce((sum, p) => sum + p.cpuTime, 0);
  const [cpu0, frames0, t0] = [await cpu(), await page.evaluate(() => window.frames.length), Date.now()];
  await new Promise((resolve) => setTimeout(resolve, Number(seconds) * 1000));
  const [cpu1, t1] = [await cpu(), Date.now()];
  const { frames, kernel } = await page.evaluate((from) => ({ frames: window.frames.slice(from), kernel: window.kernel }), frames0);
  const wall = (t1 - t0) / 1000;
  frames.sort((a, b) => a - b);
  console.log(`${width}x${height} ${kernel}: ${(frames.length / wall).toFixed(1)} frames a second, ` +
              `step and drawing ${frames[frames.length >> 1].toFixed(2)} ms median, ` +
              `${(frames.reduce((a, b) => a + b, 0) / frames.length).toFixed(2)} ms mean; ` +
              `Chromium's processes ${((100 * (cpu1 - cpu0)) / wall).toFixed(1)}% of one core`);
} finally {
  await browser.close();
  await server.close();
}
