// Builds the dashboard into dist/: index.html, assets/dashboard.js (the page's code with
// Chart.js bundled in, minified), assets/dashboard.css and assets/favicon.svg.
// palvex-server embeds every file under dist/ and serves them at / and /assets/...;
// nothing is loaded from elsewhere (the server's Content-Security-Policy allows only its
// own files: no inline script or style, no data: URLs).
//
//   npm ci && npm run build      (tools/build-dashboard.sh does both)
import { build } from 'esbuild';
import { copyFile, mkdir, readdir, rm, stat } from 'node:fs/promises';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, 'dist');

await rm(dist, { recursive: true, force: true });
await mkdir(join(dist, 'assets'), { recursive: true });

await build({
  entryPoints: { dashboard: join(here, 'src', 'main.js'), },
  outdir: join(dist, 'assets'),
  bundle: true,
  format: 'esm',
  target: ['es2020'],
  minify: true,
  // The libraries' licence notices stay, at the end of the bundle.
  legalComments: 'eof',
  logLevel: 'warning',
});
await copyFile(join(here, 'src', 'style.css'), join(dist, 'assets', 'dashboard.css'));
await copyFile(join(here, 'src', 'favicon.svg'), join(dist, 'assets', 'favicon.svg'));
await copyFile(join(here, 'index.html'), join(dist, 'index.html'));

async function list(folder) {
  const out = [];
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) out.push(...await list(path));
    else out.push(path);
  }
  return out;
}
for (const file of (await list(dist)).sort()) {
  console.log(`dashboard: ${relative(here, file)} ${(await stat(file)).size} bytes`);
}
