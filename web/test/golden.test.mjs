// The engine's golden runs under node, through the module the page uses:
// each run's picture (laid out natively by tests/web_golden_runs, as
// ondel-render lays it out) fed to Water as frames on the window's 50 ms
// grid gives exactly the --hash lines stored for it, with either build of
// the module, and so with either kernel.
//
//   node golden.test.mjs SITE GOLDEN     (the built site/ and the runs' folder)
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

const [site, golden] = process.argv.slice(2).map((folder) => path.resolve(folder));
const { Water } = await import(pathToFileURL(path.join(site, 'ondel.js')));
const runs = JSON.parse(await readFile(path.join(golden, 'runs.json'), 'utf8'));

const builds = [
  { file: 'ondel-simd.wasm', kernel: 'wasm_simd128' },
  { file: 'ondel.wasm', kernel: 'portable' },
];

for (const build of builds) {
  test(`${build.file} gives the golden runs' hashes`, async () => {
    const wasm = await WebAssembly.compile(await readFile(path.join(site, build.file)));
    for (const run of runs) {
      const water = await Water.create({ width: run.width, height: run.height, seed: BigInt(run.seed), wasm });
      assert.equal(water.kernel, build.kernel);
      water.source.set(await readFile(path.join(golden, run.file)));
      let lines = '';
      for (let n = 1; n <= run.frames; ++n) {
        water.step((n - 1) * 50);
        lines += `${n} ${water.frameHash().toString(16).padStart(16, '0')}\n`;
      }
      water.destroy();
      assert.equal(lines, run.hashes, `${run.picture} ${run.width}x${run.height} seed ${run.seed}`);
    }
  });
}
