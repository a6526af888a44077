// The npm package as its users get it: `npm pack` of the built package
// gives a tarball of the module, its declarations and both builds, which
// installs into an empty project (offline: it depends on nothing) and is
// imported there by name: under node, giving the golden runs' hashes;
// by TypeScript, finding its types; and bundled by esbuild into a page that
// gives the same hashes in Chromium.
//
//   node package.test.mjs PACKAGE GOLDEN CHROMIUM FOLDER
//   (the built package/, the golden runs' folder, chromium, a folder to work in)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFile, cp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import * as esbuild from 'esbuild';

import { launch } from './browser.mjs';
import { serve } from './serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [packageFolder, golden, chromium, folder] = process.argv.slice(2).map((file) => path.resolve(file));
const project = path.join(folder, 'project');
const runs = JSON.parse(await readFile(path.join(golden, 'runs.json'), 'utf8'));
const npm = (args, cwd) => execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'],
                                        { cwd, encoding: 'utf8' });

// What a project's code writes for the golden runs through Water: each
// run's --hash lines, from the run's RGBA picture fetched or read by `read`.
const HASH_RUNS = `
export async function hashRuns(Water, runs, read, wasm) {
  const out = [];
  for (const run of runs) {
    const water = await Water.create({ width: run.width, height: run.height, seed: BigInt(run.seed), wasm });
    water.source.set(await read(run.file));
    let lines = '';
    for (let n = 1; n <= run.frames; ++n) {
      water.step((n - 1) * water.frameTick);
      lines += n + ' ' + water.frameHash().toString(16).padStart(16, '0') + '\\n';
    }
    water.destroy();
    out.push(lines);
  }
  return out;
}
`;

let tarball;
before(async () => {
  await rm(folder, { recursive: true, force: true });
  await mkdir(project, { recursive: true });
  const [packed] = JSON.parse(npm(['pack', packageFolder, '--pack-destination', folder, '--json'], folder));
  tarball = packed;
  await writeFile(path.join(project, 'package.json'), JSON.stringify({ name: 'trying-ondel', private: true, type: 'module' }));
  npm(['install', '--offline', path.join(folder, packed.filename)], project);
  await writeFile(path.join(project, 'hash-runs.js'), HASH_RUNS);
});

test('the tarball holds the module, its declarations, both builds and the licence', async () => {
  const version = /^project\(Ondel VERSION (\S+)/m.exec(await readFile(path.join(here, '../../CMakeLists.txt'), 'utf8'))[1];
  assert.equal(tarball.name, 'ondel');
  assert.equal(tarball.version, version);
  assert.deepEqual(tarball.files.map((file) => file.path).sort(),
                   ['LICENSE', 'README.md', 'ondel-simd.wasm', 'ondel.d.ts', 'ondel.js', 'ondel.wasm', 'package.json']);
  const installed = JSON.parse(await readFile(path.join(project, 'node_modules/ondel/package.json'), 'utf8'));
  assert.equal(installed.license, 'MIT');
  assert.equal(installed.type, 'module');
});

test('imported by name under node, it gives the golden runs', async () => {
  await writeFile(path.join(project, 'node-runs.js'), `
import { readFile } from 'node:fs/promises';
import { Water } from 'ondel';
import { hashRuns } from './hash-runs.js';

const [golden] = process.argv.slice(2);
const runs = JSON.parse(await readFile(golden + '/runs.json', 'utf8'));
// Without its module, Water says what to give it under node.
const refused = await Water.create({ width: 8, height: 8 }).then(() => 'made', (error) => error.message);
const wasm = await readFile(new URL(import.meta.resolve('ondel/ondel-simd.wasm')));
const hashes = await hashRuns(Water, runs, (file) => readFile(golden + '/' + file), wasm);
console.log(JSON.stringify({ refused, hashes }));
`);
  const { refused, hashes } = JSON.parse(execFileSync(process.execPath, ['node-runs.js', golden], { cwd: project, encoding: 'utf8' }));
  assert.match(refused, /^ondel: cannot fetch file:.*give the module's bytes as the wasm option/);
  assert.deepEqual(hashes, runs.map((run) => run.hashes));
});

test('TypeScript finds its types by name', async () => {
  await writeFile(path.join(project, 'typed.ts'), `
import { Ripples, Water, type DropsFrom, type Source } from 'ondel';

export async function video(canvas: HTMLCanvasElement, source: Source, from: DropsFrom): Promise<bigint> {
  const ripples = await Ripples.create(canvas, source, { dropsFrom: from, seed: 7n });
  const element: HTMLElement | null = ripples.element;
  const water = await Water.create({ width: 4, height: 4 });
  // @ts-expect-error: no such source of drops
  await Water.create({ width: 4, height: 4, dropsFrom: 'wind' });
  return element ? water.seed : ripples.seed;
}
`);
  const tsc = path.join(here, 'node_modules/.bin/tsc');
  for (const resolution of [['--module', 'nodenext', '--moduleResolution', 'nodenext'],
                            ['--module', 'esnext', '--moduleResolution', 'bundler']]) {
    execFileSync(tsc, ['--noEmit', '--strict', '--target', 'es2022', '--lib', 'es2022,dom', '--types', '',
                       ...resolution, 'typed.ts'], { cwd: project, encoding: 'utf8' });
  }
});

test('bundled by esbuild into a page, it gives the golden runs in Chromium', async () => {
  const site = path.join(folder, 'site');
  await mkdir(site, { recursive: true });
  await writeFile(path.join(project, 'page.js'), `
import { Ripples, Water } from 'ondel';
import { hashRuns } from './hash-runs.js';

const read = async (file) => new Uint8Array(await (await fetch('golden/' + file)).arrayBuffer());
const runs = await (await fetch('golden/runs.json')).json();
const hashes = await hashRuns(Water, runs, read);
// A Ripples too, over the first run's picture.
const [run] = runs;
const picture = new ImageData(new Uint8ClampedArray(await read(run.file)), run.width, run.height);
const ripples = await Ripples.create(document.querySelector('canvas'), picture, { seed: BigInt(run.seed), autoplay: false });
let lines = '';
for (let n = 1; n <= run.frames; ++n) {
  ripples.step();
  lines += n + ' ' + ripples.frameHash().toString(16).padStart(16, '0') + '\\n';
}
ripples.destroy();
window.result = { hashes, ripples: lines };
`);
  await esbuild.build({ entryPoints: [path.join(project, 'page.js')], bundle: true, format: 'esm',
                        outfile: path.join(site, 'bundle.js'), absWorkingDir: project, logLevel: 'error' });
  // esbuild leaves the modules' URLs to the page: beside the bundle.
  for (const wasm of ['ondel.wasm', 'ondel-simd.wasm']) {
    await copyFile(path.join(project, 'node_modules/ondel', wasm), path.join(site, wasm));
  }
  await cp(golden, path.join(site, 'golden'), { recursive: true });
  await writeFile(path.join(site, 'index.html'),
                  '<!doctype html><meta charset="utf-8"><canvas></canvas><script type="module" src="bundle.js"></script>');
  const bundle = await readFile(path.join(site, 'bundle.js'), 'utf8');
  assert.ok(!/from ['"]ondel['"]/.test(bundle), 'the bundle still imports ondel');

  const server = await serve(site), browser = await launch(chromium);
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(`${server.url}index.html`);
    await page.waitForFunction(() => window.result, { timeout: 60000 }).catch(() => assert.fail(errors.join('\n') || 'no result'));
    const result = await page.evaluate(() => window.result);
    assert.deepEqual(result.hashes, runs.map((run) => run.hashes));
    assert.equal(result.ripples, runs[0].hashes);
  } finally {
    await browser.close();
    await server.close();
  }
});

after(() => rm(folder, { recursive: true, force: true }));
