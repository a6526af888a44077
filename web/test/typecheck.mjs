// The web module checked against its declarations by TypeScript's compiler
// (web/tsconfig.json: strict, --checkJs): ondel.js and page.js type-checked
// as they are, page.js seeing the module through ondel.d.ts as its users
// do; and every export of ondel.js against what ondel.d.ts declares of it
// (each class's static members and instances), with no export left
// undeclared.
//
// ondel.d.ts stands for ondel.js beside it, so the check reads ondel.js
// under another name, in a folder of its own with links to the sources.
//
//   node typecheck.mjs FOLDER     (a folder to work in, made anew)
import { spawnSync } from 'node:child_process';
import { mkdir, rm, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '..');
const folder = path.resolve(process.argv[2] ?? '');
const tsc = path.join(here, 'node_modules/.bin/tsc');

const CONFORMANCE = `
import * as implementation from './implementation.js';
import type * as declared from './ondel.js';

// A class as its static members and its instances; its constructor, private
// on both sides, is left out.
type Shape<T> = T extends { prototype: infer I } ? { statics: { [K in keyof T]: T[K] }; instances: I } : T;
type Exports<M> = { [K in keyof M]: Shape<M[K]> };
export const declaredAsItIs: Exports<typeof declared> = {} as Exports<typeof implementation>;

type Undeclared = Exclude<keyof typeof implementation, keyof typeof declared>;
export const noneUndeclared: [Undeclared] extends [never] ? true : Undeclared = true;
`;

await rm(folder, { recursive: true, force: true });
await mkdir(folder, { recursive: true });
const links = { 'ondel.d.ts': 'ondel.d.ts', 'page.js': 'page.js', 'implementation.js': 'ondel.js' };
for (const [name, source] of Object.entries(links)) await symlink(path.join(web, source), path.join(folder, name));
await writeFile(path.join(folder, 'conformance.ts'), CONFORMANCE.trimStart());
await writeFile(path.join(folder, 'tsconfig.json'), JSON.stringify({
  extends: path.join(web, 'tsconfig.json'),
  files: ['ondel.d.ts', 'implementation.js', 'page.js', 'conformance.ts'],
}));

const run = spawnSync(tsc, ['-p', 'tsconfig.json', '--pretty', 'false'], { cwd: folder, encoding: 'utf8' });
if (run.error) throw run.error;
// Errors named by the sources' own paths.
const named = (run.stdout + run.stderr).replace(/^(ondel\.d\.ts|page\.js|implementation\.js)(?=\()/gm,
  (name) => path.relative(process.cwd(), path.join(web, links[/** @type {keyof links} */ (name)])));
process.stdout.write(named);
if (run.status !== 0) {
  console.error(`typecheck: TypeScript found the errors above (${path.join(folder, 'conformance.ts')} is the check of the exports)`);
  process.exit(1);
}
console.log('typecheck: ondel.js and page.js agree with ondel.d.ts');
