// A static server on 127.0.0.1 for the page's tests and benchmark: the
// site's files, and folders of other files under paths of their own, with
// ranges of a file as a video asks for them.
import { createReadStream } from 'node:fs';
import { stat } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.jpg': 'image/jpeg',
  '.png': 'image/png',
  '.gif': 'image/gif',
  '.bmp': 'image/bmp',
  '.webm': 'video/webm',
};

// Serves `root` at / and each folder of `mounts` ({'/pictures/': folder})
// at its path, on a free port; with `cors`, to pages of every origin.
// Resolves to {url, close}.
export async function serve(root, mounts = {}, { cors = false } = {}) {
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    let folder = root, rest = url.pathname.endsWith('/') ? `${url.pathname}index.html` : url.pathname;
    for (const [prefix, mounted] of Object.entries(mounts)) {
      if (rest.startsWith(prefix)) [folder, rest] = [mounted, rest.slice(prefix.length)];
    }
    const file = path.join(folder, path.normalize(decodeURIComponent(rest)).replace(/^(\.\.[/\\])+/, ''));
    try {
      const found = await stat(file);
      if (!found.isFile()) throw new Error('not a file');
      const { size } = found;
      const headers = { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'Accept-Ranges': 'bytes' };
      if (cors) headers['Access-Control-Allow-Origin'] = '*';
      const range = /^bytes=(\d*)-(\d*)$/.exec(request.headers.range ?? '');
      if (range && (range[1] || range[2])) {
        const start = range[1] ? Number(range[1]) : size - Number(range[2]);
        const end = range[1] && range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
        response.writeHead(206, { ...headers, 'Content-Range': `bytes ${start}-${end}/${size}`, 'Content-Length': end - start + 1 });
        createReadStream(file, { start, end }).pipe(response);
      } else {
        response.writeHead(200, { ...headers, 'Content-Length': size });
        createReadStream(file).pipe(response);
      }
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
