// Water over moving pictures through the module, against ondel-render over
// a video of the very same frames: known RGBA frames at known times fed to
// Water give, frame for frame, the hashes ondel-render prints for a video
// holding exactly those frames at those times, with drops from rain, from
// motion and both, across a pause. The video is lossless VP9 in RGB (WebM,
// made by the ffmpeg program), which FFmpeg decodes back to the very
// pixels: the test checks that first.
//
//   node video_frames.test.mjs SITE ONDEL_RENDER FOLDER   (FOLDER: for its videos)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { ffmpeg, frames as knownFrames, video } from './frames.mjs';

const [site, render, folder] = process.argv.slice(2).map((file) => path.resolve(file));
const { Water } = await import(pathToFileURL(path.join(site, 'ondel.js')).href);
const wasm = await WebAssembly.compile(await readFile(path.join(site, 'ondel-simd.wasm')));
await mkdir(folder, { recursive: true });

const W = 96, H = 64;
const frames = (count) => knownFrames(W, H, count);

const hashLine = (n, water) => `${n} ${water.frameHash().toString(16).padStart(16, '0')}\n`;

const cases = [
  { name: 'rain', dropsFrom: 'rain', seed: 3n, times: Array.from({ length: 20 }, (_, n) => 40 * n) },
  { name: 'motion', dropsFrom: 'motion', seed: 4n, times: Array.from({ length: 24 }, (_, n) => 40 * n) },
  // A pause of a second after the tenth frame, at 30 frames a second: the
  // drops' clock starts afresh after it.
  { name: 'both', dropsFrom: 'both', seed: 18446744073709551557n,
    times: Array.from({ length: 26 }, (_, n) => Math.round((1000 * n) / 30) + (n >= 10 ? 1000 : 0)) },
];

test('known frames through Water give the hashes ondel-render gives over a video of them', async (t) => {
  for (const c of cases) {
    await t.test(c.name, async () => {
      const pixels = frames(c.times.length), size = 4 * W * H;
      const file = await video(path.join(folder, `${c.name}.webm`), pixels, W, H, c.times);
      // The premise: the video decodes to the very frames, at their times.
      assert.ok(Buffer.from(ffmpeg(['-i', file, '-fps_mode', 'passthrough', '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'])).equals(Buffer.from(pixels)),
                'the video does not decode to its frames');
      const probed = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries', 'frame=pts_time',
                                              '-of', 'csv=p=0', file], { encoding: 'utf8' });
      assert.deepEqual(probed.trim().split('\n').map((s) => Math.round(Number(s) * 1000)), c.times);

      const want = execFileSync(render, [file, '--seed', String(c.seed), '--drops-from', c.dropsFrom, '--hash'],
                                { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      const water = await Water.create({ width: W, height: H, seed: c.seed, dropsFrom: c.dropsFrom, wasm });
      let got = '', rippled = 0;
      for (let n = 0; n < c.times.length; ++n) {
        water.source.set(pixels.subarray(n * size, (n + 1) * size));
        water.step(c.times[n]);
        got += hashLine(n + 1, water);
        if (!Buffer.from(water.frame).equals(Buffer.from(water.source))) ++rippled;
      }
      water.destroy();
      assert.ok(rippled > 0, 'no frame had a drop');
      assert.equal(got, want);
    });
  }
});

test('restart() gives what a new start with the seed gives', async () => {
  const pixels = frames(16), size = 4 * W * H;
  const run = async (water, from, count) => {
    let lines = '';
    for (let n = from; n < from + count; ++n) {
      water.source.set(pixels.subarray(n * size, (n + 1) * size));
      water.step(40 * n);
      lines += hashLine(n + 1, water);
    }
    return lines;
  };
  const options = { width: W, height: H, seed: 9n, dropsFrom: 'both', wasm };
  const fresh = await Water.create(options), restarted = await Water.create(options);
  await run(restarted, 0, 10);
  restarted.restart();
  // From frame 10 on, the restarted water is a new start at frame 10's time.
  assert.equal(await run(restarted, 10, 6), await run(fresh, 10, 6));
  fresh.destroy();
  restarted.destroy();
});
