// The engine's golden runs under node, through the module the page uses:
// each run's picture (laid out natively by tests/web_golden_runs, as
// ondel-render lays it out) fed to Water as frames on the window's 50 ms
// grid gives exactly the --hash lines stored for it, with either build of
// the module, and so with either kernel; and the table every surface judges
// alike (tests/surface_rules.h): the same sizes taken, with the same frames,
// and the others refused in the same words; and where each fit places a
// picture.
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

test('the table every surface judges alike', async () => {
  const rules = JSON.parse(await readFile(path.join(golden, 'rules.json'), 'utf8'));
  const wasm = await WebAssembly.compile(await readFile(path.join(site, 'ondel-simd.wasm')));
  for (const rule of rules) {
    const what = `${rule.width}x${rule.height} seed ${rule.seed} water scale ${rule.waterScale} light ${rule.light}`;
    const made = Water.create({
      width: rule.width, height: rule.height, seed: BigInt(rule.seed), waterScale: rule.waterScale, light: rule.light, wasm,
    });
    if (rule.problem) {
      // The core's own sentence, whole, then what to do.
      await assert.rejects(made, (error) => error instanceof Error && error.message.startsWith(`ondel: ${rule.problem}: `), what);
      continue;
    }
    const water = await made;
    water.source.set(await readFile(path.join(golden, rule.file)));
    let lines = '';
    for (let n = 1; n <= rule.frames; ++n) {
      water.step((n - 1) * water.frameTick);
      lines += `${n} ${water.frameHash().toString(16).padStart(16, '0')}\n`;
    }
    water.destroy();
    assert.equal(lines, rule.hashes, what);
  }
});

test("a picture's place by each fit is ondel-render's", async () => {
  const wasm = await WebAssembly.compile(await readFile(path.join(site, 'ondel-simd.wasm')));
  const water = await Water.create({ width: 100, height: 60, seed: 1n, wasm });
  // A 200 x 100 picture on 100 x 60 water.
  assert.deepEqual(water.place('none', 200, 100), { x: 0, y: 0, width: 200, height: 100 });
  assert.deepEqual(water.place('fill', 200, 100), { x: 0, y: 0, width: 100, height: 60 });
  assert.deepEqual(water.place('contain', 200, 100), { x: 0, y: 5, width: 100, height: 50 });
  assert.deepEqual(water.place('cover', 200, 100), { x: -10, y: 0, width: 120, height: 60 });
  assert.throws(() => water.place('stretch', 1, 1), /^RangeError: ondel: no fit "stretch": none, fill, contain or cover$/);
  water.destroy();
});
