// Known moving pictures for the video tests, and videos of them made by the
// ffmpeg program: a still, grainy picture (water shows over texture only)
// with a light square crossing it from left to right, 3 pixels a frame, in
// rows 20 to 31 of the top.
import { execFileSync } from 'node:child_process';
import { writeFile } from 'node:fs/promises';

// Where the square is in frame n: [left, top, right, bottom), right and
// bottom outside it.
export function square(n) {
  return [6 + 3 * n, 20, 18 + 3 * n, 32];
}

// `count` RGBA frames of width x height, top row first, one after another.
export function frames(width, height, count) {
  const size = 4 * width * height;
  const still = new Uint8Array(size);
  let state = 12345;
  for (let i = 0; i < size; ++i) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    still[i] = i % 4 === 3 ? 255 : 40 + ((state >>> 24) % 160);
  }
  const all = new Uint8Array(count * size);
  for (let n = 0; n < count; ++n) {
    const frame = all.subarray(n * size, (n + 1) * size);
    frame.set(still);
    const [left, top, right, bottom] = square(n);
    for (let y = top; y < bottom; ++y) {
      for (let x = left; x < Math.min(right, width); ++x) frame.fill(250, 4 * (y * width + x), 4 * (y * width + x) + 3);
    }
  }
  return all;
}

export const ffmpeg = (args) => execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', ...args],
                                             { maxBuffer: 1 << 28 });

// The frames as WebM, each at its time in milliseconds: `lossless`, VP9 in
// RGB (gbrp), which decodes back to the very pixels; else VP9 as videos
// usually are (4:2:0, lossy).
export async function video(file, pixels, width, height, times, { lossless = true } = {}) {
  const raw = `${file}.rgba`;
  await writeFile(raw, pixels);
  const pts = times.map((t, n) => `eq(N\\,${n})*${t}`).join('+');
  const codec = lossless ? ['-lossless', '1', '-pix_fmt', 'gbrp'] : ['-deadline', 'realtime', '-cpu-used', '8', '-pix_fmt', 'yuv420p'];
  ffmpeg(['-y', '-f', 'rawvideo', '-pix_fmt', 'rgba', '-s', `${width}x${height}`, '-framerate', '25', '-i', raw,
          '-vf', `settb=1/1000,setpts='${pts}'`, '-fps_mode', 'passthrough', '-enc_time_base', '1:1000',
          '-c:v', 'libvpx-vp9', ...codec, file]);
  return file;
}
