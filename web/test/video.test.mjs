// Water over videos in headless Chromium: a playing <video> stepped once for
// each of its frames at its own time, against ondel-render over the same
// file; motion's drops where the video moves; a seek starting the water
// afresh; a camera's MediaStream; a video from another origin; and the page
// taking a video of one's own.
//
// The videos are the known frames of frames.mjs, made with the ffmpeg
// program in the test's folder: lossless VP9 in RGB, which Chromium decodes
// to the very pixels, so the frames it shows are known; and lossy VP9 as
// videos usually are, for the page.
//
//   node video.test.mjs SITE ONDEL_RENDER CHROMIUM FOLDER
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launch } from './browser.mjs';
import { frames, square, video } from './frames.mjs';
import { serve } from './serve.mjs';

const [site, render, chromium, folder] = process.argv.slice(2).map((file) => path.resolve(file));
const W = 192, H = 128, COUNT = 40, TICK = 40;  // 25 frames a second

let server, other, corsServer, browser;
before(async () => {
  await rm(folder, { recursive: true, force: true });
  await mkdir(folder, { recursive: true });
  const pixels = frames(W, H, COUNT), times = Array.from({ length: COUNT }, (_, n) => TICK * n);
  await video(path.join(folder, 'exact.webm'), pixels, W, H, times);
  await video(path.join(folder, 'lossy.webm'), pixels, W, H, times, { lossless: false });
  server = await serve(site, { '/videos/': folder });
  other = await serve(folder);  // another origin, without CORS headers
  corsServer = await serve(folder, {}, { cors: true });  // another origin, with them
  browser = await launch(chromium, ['--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser?.close();
  await Promise.all([server?.close(), other?.close(), corsServer?.close()]);
  await rm(folder, { recursive: true, force: true });
});

async function open(query = '?hash&frames=0') {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => message.type() === 'error' && errors.push(message.text()));
  page.errors = errors;
  await page.goto(`${server.url}index.html${query}`);
  await page.waitForFunction(() => document.documentElement.dataset.state, { timeout: 60000 });
  return page;
}

// A page following exact.webm with water: `window.follow(options)` plays
// it and records each frame drawn: its time, its hash, and where it differs
// from the known frame of that time (how many pixels, and their box).
async function follower() {
  const page = await open();
  await page.evaluate(async (W, H, TICK) => {
    const { Ripples } = await import('./ondel.js');
    const known = new Uint8Array(await (await fetch('videos/exact.webm.rgba')).arrayBuffer());
    window.follow = async ({ seed, dropsFrom, rate = 1, rvfc = true }) => {
      if (!rvfc) delete HTMLVideoElement.prototype.requestVideoFrameCallback;
      const video = document.createElement('video');
      video.muted = true;
      video.src = 'videos/exact.webm';
      document.body.append(video);
      await new Promise((resolve) => video.addEventListener('loadeddata', resolve, { once: true }));
      const canvas = document.createElement('canvas');
      document.body.append(canvas);
      const records = [];
      const ripples = await Ripples.create(canvas, video, {
        seed, dropsFrom, autoplay: false,
        onFrame: ({ time }) => {
          const shown = canvas.getContext('2d').getImageData(0, 0, W, H).data;
          const frame = known.subarray(4 * W * H * Math.round(time / TICK));
          let count = 0, box = [W, H, -1, -1];
          for (let i = 0; i < shown.length; i += 4) {
            if (shown[i] === frame[i] && shown[i + 1] === frame[i + 1] && shown[i + 2] === frame[i + 2]) continue;
            const x = (i / 4) % W, y = Math.floor(i / 4 / W);
            ++count;
            box = [Math.min(box[0], x), Math.min(box[1], y), Math.max(box[2], x), Math.max(box[3], y)];
          }
          records.push({ time, hash: ripples ? ripples.frameHash().toString(16).padStart(16, '0') : null, count, box });
        },
      });
      ripples.play();  // the frame it shows, at its time
      video.playbackRate = rate;
      window.records = records;
      window.ripples = ripples;
      window.video = video;
      await video.play();
    };
  }, W, H, TICK);
  return page;
}

// The records once `done` holds of them, or as they are at the deadline.
async function recordsWhen(page, done, timeout = 60000) {
  await page.waitForFunction(done, { timeout, polling: 50 });
  return page.evaluate(() => window.records);
}

test('a playing video gives, frame for frame, the hashes ondel-render gives over it', async (t) => {
  const want = execFileSync(render, [path.join(folder, 'exact.webm'), '--seed', '21', '--drops-from', 'both', '--hash'],
                            { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim().split('\n');
  // A frame the browser does not show (a busy machine) is a frame the water
  // never steps over: the runs agree up to it. Played at half speed, and
  // tried again if that comes too soon.
  let matched = 0;
  for (let attempt = 1; attempt <= 4 && matched < 12; ++attempt) {
    const page = await follower();
    await page.evaluate(() => window.follow({ seed: 21n, dropsFrom: 'both', rate: 0.5 }));
    const records = await recordsWhen(page, () => window.video.ended);
    await page.close();
    let shown = 0;
    while (shown < records.length && records[shown].time === TICK * shown) ++shown;
    const got = records.slice(0, shown).map((r, n) => `${n + 1} ${r.hash}`);
    t.diagnostic(`attempt ${attempt}: ${records.length} frames drawn, the first ${shown} of them each frame in turn`);
    assert.deepEqual(got, want.slice(0, shown));
    assert.ok(new Set(got.map((line) => line.split(' ')[1])).size > shown / 2, 'the frames hardly change');
    matched = Math.max(matched, shown);
  }
  assert.ok(matched >= 12, `only ${matched} frames in turn were shown`);
});

test('motion drops fall where the video moves', async () => {
  const page = await follower();
  await page.evaluate(() => window.follow({ seed: 5n, dropsFrom: 'motion' }));
  const records = await recordsWhen(page, () => window.video.ended);
  await page.close();
  const rippled = records.filter((r) => r.count > 0);
  assert.ok(rippled.length >= 3, `${rippled.length} frames with water moving`);
  // Before the waves spread, the water moves only about the square's path
  // (rows 20 to 31): never in the lower half, never far ahead of the square.
  for (const { time, box } of rippled.slice(0, 8)) {
    const place = square(Math.round(time / TICK));
    assert.ok(box[1] < 32 && box[3] < H / 2 && box[2] < place[2] + 32,
              `at ${time} ms the water moves in ${box}, the square at ${place}`);
  }
});

test('a seek starts the water afresh; a paused video holds it', async () => {
  const page = await follower();
  await page.evaluate(() => window.follow({ seed: 5n, dropsFrom: 'motion' }));
  await recordsWhen(page, () => window.records.some((r) => r.count > 0));
  await page.evaluate(() => window.video.pause());
  const paused = await page.evaluate(async () => {
    const count = window.records.length;
    await new Promise((resolve) => setTimeout(resolve, 300));
    return { before: count, after: window.records.length, last: window.records.at(-1) };
  });
  assert.ok(paused.after - paused.before <= 1, `${paused.after - paused.before} frames while paused`);
  assert.ok(paused.last.count > 0, 'the water was still before the seek');
  await page.evaluate(() => { window.video.currentTime = 1.2; });
  const records = await recordsWhen(page, () => window.records.some((r) => r.time === 1200));
  await page.close();
  // Still water: the first frame after a restart gets no drops from motion.
  assert.equal(records.find((r) => r.time === 1200).count, 0);
});

test('without requestVideoFrameCallback, each animation frame that shows a new video frame steps', async () => {
  const page = await follower();
  await page.evaluate(() => window.follow({ seed: 8n, dropsFrom: 'rain', rvfc: false }));
  // Animation frames come faster than the video's, and a busy machine
  // skips some: wait for six different frames, or the video's end.
  const records = await recordsWhen(
    page, () => new Set(window.records.map((r) => r.hash)).size >= 6 || window.video.ended);
  await page.evaluate(() => window.ripples.destroy());
  await page.close();
  for (let i = 1; i < records.length; ++i) assert.ok(records[i].time > records[i - 1].time, 'a frame twice');
  assert.ok(new Set(records.map((r) => r.hash)).size >= 6, 'the frames hardly change');
});

test("a camera's MediaStream plays under the water, and goes with it", async () => {
  const page = await open();
  const result = await page.evaluate(async () => {
    const { Ripples } = await import('./ondel.js');
    // A stand-in camera: a canvas drawn anew every animation frame.
    const camera = document.createElement('canvas');
    camera.width = 160;
    camera.height = 120;
    const context = camera.getContext('2d');
    let n = 0;
    const draw = () => {
      context.fillStyle = '#357';
      context.fillRect(0, 0, 160, 120);
      context.fillStyle = '#fc4';
      context.fillRect((n += 2) % 140, 40, 20, 20);
      requestAnimationFrame(draw);
    };
    draw();
    const stream = camera.captureStream(25);
    const hashes = new Set();
    let ripples = null;  // onFrame's first call comes before create() returns
    ripples = await Ripples.create(document.createElement('canvas'), stream, {
      dropsFrom: 'both', onFrame: () => ripples && hashes.add(String(ripples.frameHash())),
    });
    const deadline = performance.now() + 30000;
    while (hashes.size < 6 && performance.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
    const { video } = ripples;
    const playing = { inPage: video.isConnected, stream: video.srcObject === stream, size: [ripples.width, ripples.height] };
    ripples.destroy();
    return { distinct: hashes.size, playing, after: { paused: video.paused, stream: video.srcObject } };
  });
  await page.close();
  assert.ok(result.distinct >= 6, `${result.distinct} distinct frames`);
  assert.deepEqual(result.playing, { inPage: false, stream: true, size: [160, 120] });
  assert.deepEqual(result.after, { paused: true, stream: null });
});

test('the page takes a video of its own from its picker', async () => {
  const page = await open('?seed=3');
  await page.waitForFunction(() => document.documentElement.dataset.state === 'playing', { timeout: 60000 });
  await (await page.$('#file')).uploadFile(path.join(folder, 'lossy.webm'));
  await page.waitForFunction(() => / video,/.test(document.getElementById('status').textContent), { timeout: 60000 });
  const status = await page.$eval('#status', (element) => element.textContent);
  // The water moves over the playing video: the canvas keeps changing.
  const changes = await page.evaluate(async () => {
    const canvas = document.getElementById('water');
    const seen = new Set();
    const deadline = performance.now() + 30000;
    while (seen.size < 5 && performance.now() < deadline) {
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let hash = 0;
      for (let i = 0; i < pixels.length; i += 7) hash = (Math.imul(hash, 31) + pixels[i]) | 0;
      seen.add(hash);
      await new Promise((resolve) => setTimeout(resolve, 60));
    }
    return seen.size;
  });
  const errors = page.errors;
  await page.close();
  assert.match(status, new RegExp(`^${W} × ${H} video,`));
  assert.ok(changes >= 5, `the canvas showed ${changes} different frames`);
  assert.deepEqual(errors, []);
});

test('a video from another origin is refused unless served with CORS headers and crossorigin set; so is no video', async () => {
  const page = await open();
  const tryVideo = (url, crossOrigin) => page.evaluate(async (url, crossOrigin) => {
    const { Ripples } = await import('./ondel.js');
    const video = document.createElement('video');
    video.muted = true;
    if (crossOrigin) video.crossOrigin = 'anonymous';
    video.src = url;
    try {
      (await Ripples.create(document.createElement('canvas'), video)).destroy();
      return 'made';
    } catch (error) {
      return error.message;
    }
  }, url, crossOrigin);
  const refused = await tryVideo(`${other.url}lossy.webm`, false);
  const made = await tryVideo(`${corsServer.url}lossy.webm`, true);
  const notVideo = await tryVideo(`${server.url}page.css`, false);
  await page.close();
  assert.match(notVideo, /^ondel: the video http:.*page\.css cannot be played \(.+\): give it in a format this browser plays/);
  assert.match(refused, /^ondel: the video comes from another origin without leave to read its pixels: serve it with CORS headers/);
  assert.equal(made, 'made');
});
