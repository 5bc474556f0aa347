// The browser tests' kit: the real server binary under a temporary host root with stand-in
// tools, a database of its own on the test cluster, and Debian's chromium driven through
// playwright-core. tests/browser/run sets the environment this module reads.
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const ADMIN_USER = 'admin';
export const ADMIN_PASSWORD = 'browser-test-pass';

const BINARY = need('TWQL_BINARY');
const FIXTURE = need('TWQL_BROWSER_FIXTURE');
const PG_URL = need('TWQL_TEST_PG_URL');
const ARTIFACTS = process.env.TWQL_BROWSER_ARTIFACTS || path.join(os.tmpdir(), 'twql-browser-artifacts');
const CHROMIUM = process.env.TWQL_CHROMIUM || '/usr/bin/chromium';

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through tests/browser/run`);
  return value;
}

function fixture(...args) {
  return execFileSync(FIXTURE, args, { encoding: 'utf8' }).trim();
}

let adminHash;
function adminHashOnce() {
  adminHash ??= fixture('hash', ADMIN_PASSWORD);
  return adminHash;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ port, host: '127.0.0.1' });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The database name on the test cluster's URL: the path of a URL, or dbname= of key=value text.
function urlWithDatabase(url, name) {
  const scheme = url.indexOf('://');
  if (scheme < 0) return `${url} dbname=${name}`;
  const rest = url.slice(scheme + 3);
  const end = rest.search(/[/?]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  const query = end >= 0 && rest.indexOf('?', end) >= 0 ? rest.slice(rest.indexOf('?', end)) : '';
  return `${url.slice(0, scheme + 3)}${authority}/${name}${query}`;
}

const SEP = '\x1f';

function shellQuote(s) {
  return `'${String(s).replaceAll("'", `'\\''`)}'`;
}

// Stand-in tools: bash scripts in a directory that is the server's whole PATH. Each call is
// recorded as one line (tool name, then the arguments after \x1f; backslash, LF and \x1f in
// a value escaped). A tool answers with canned output and status, or runs a bash body.
export class FakeTools {
  constructor(base) {
    this.dir = path.join(base, 'bin');
    this.state = path.join(base, 'tool-state');
    this.log = path.join(base, 'tool-calls.log');
    fs.mkdirSync(this.dir, { recursive: true });
    fs.mkdirSync(this.state, { recursive: true });
    fs.writeFileSync(this.log, '');
  }

  add(name) {
    const file = path.join(this.dir, name);
    if (fs.existsSync(file)) return;
    const st = shellQuote(this.state);
    const script = `#!/bin/bash
tool=${shellQuote(name)}
state=${st}
bs='\\'
record=$tool
for arg in "$@"; do
  arg=\${arg//"$bs"/"$bs$bs"}
  arg=\${arg//$'\\n'/"\${bs}n"}
  arg=\${arg//$'\\x1f'/"\${bs}u"}
  record+=$'\\x1f'$arg
done
printf '%s\\n' "$record" >> ${shellQuote(this.log)}
if [ -f "$state/$tool.body" ]; then
  . "$state/$tool.body"
  exit $?
fi
[ -f "$state/$tool.out" ] && /bin/cat "$state/$tool.out"
[ -f "$state/$tool.err" ] && /bin/cat "$state/$tool.err" >&2
exit "$(/bin/cat "$state/$tool.status" 2>/dev/null || echo 0)"
`;
    fs.writeFileSync(file, script, { mode: 0o755 });
  }

  respond(name, stdout = '', { stderr = '', status = 0 } = {}) {
    this.add(name);
    fs.rmSync(path.join(this.state, `${name}.body`), { force: true });
    fs.writeFileSync(path.join(this.state, `${name}.out`), stdout);
    fs.writeFileSync(path.join(this.state, `${name}.err`), stderr);
    fs.writeFileSync(path.join(this.state, `${name}.status`), String(status));
  }

  setBody(name, bashBody) {
    this.add(name);
    fs.writeFileSync(path.join(this.state, `${name}.body`), bashBody);
  }

  remove(name) {
    fs.rmSync(path.join(this.dir, name), { force: true });
  }

  // Argument vectors (without the tool name) of every call of one tool, oldest first.
  calls(name) {
    return this.allCalls().filter((c) => c.tool === name).map((c) => c.args);
  }

  allCalls() {
    const text = fs.readFileSync(this.log, 'utf8');
    return text.split('\n').filter((l) => l !== '').map((line) => {
      const [tool, ...args] = line.split(SEP).map((v) =>
        v.replace(/\\(\\|n|u)/g, (_, c) => (c === 'n' ? '\n' : c === 'u' ? SEP : '\\')));
      return { tool, args };
    });
  }

  clearCalls() {
    fs.writeFileSync(this.log, '');
  }
}

class Server {
  constructor(fields) {
    Object.assign(this, fields);
  }

  async api(method, apiPath, body) {
    const init = { method, headers: { 'X-API-Key': this.apiKey } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(`${this.url}/api/v1${apiPath}`, init);
    const text = await res.text();
    let parsed = text;
    try { parsed = JSON.parse(text); } catch { /* not JSON: the text itself */ }
    return { status: res.status, body: parsed };
  }

  async token() {
    const res = await fetch(`${this.url}/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: ADMIN_USER, password: ADMIN_PASSWORD }),
    });
    const body = await res.json();
    if (res.status !== 200 || !body.token) throw new Error(`sign-in failed: ${res.status} ${JSON.stringify(body)}`);
    return body.token;
  }

  // The one-time setup code the server wrote under its root at start-up (while no
  // administrator exists), as an operator reads it from the file.
  setupCode() {
    return fs.readFileSync(this.setupCodeFile(), 'utf8').trim();
  }

  setupCodeFile() {
    return path.join(this.root, 'etc/tarnwell-quayline/setup-code');
  }

  log() {
    const read = (f) => { try { return fs.readFileSync(f, 'utf8'); } catch { return ''; } };
    let text = `--- stdout\n${read(this.outFile)}--- stderr\n${read(this.errFile)}`;
    const logDir = path.join(this.root, 'var/log/tarnwell-quayline');
    for (const f of fs.existsSync(logDir) ? fs.readdirSync(logDir) : []) text += `--- ${f}\n${read(path.join(logDir, f))}`;
    return text;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((r) => this.child.once('exit', r));
      this.child.kill('SIGKILL');
      await exited;
    }
    try { fixture('drop', this.dbServerUrl, this.dbName); } catch { /* cluster gone: nothing to drop */ }
    fs.rmSync(this.base, { recursive: true, force: true });
  }
}

// Starts the server binary under a fresh host root. Options:
//   admin (true)        ADMIN_USER/ADMIN_HASH in .env
//   database ('schema') 'schema': a fresh database with the product schema; 'none': the
//                       configured database does not exist yet (a fresh host: an installer
//                       stand-in may create it on server.dbServerUrl as server.dbName)
//   installed (true)    stand-ins for postconf, doveadm, pg_isready and `id` (vmail exists),
//                       so every component of the setup status is ready
//   env ({})            more .env lines
export async function startServer(opts = {}) {
  const o = { admin: true, database: 'schema', installed: true, env: {}, ...opts };
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'twql-browser-'));
  fs.chmodSync(base, 0o755);
  const root = path.join(base, 'root');
  const workDir = path.join(root, 'etc/tarnwell-quayline');
  fs.mkdirSync(workDir, { recursive: true });
  const tools = new FakeTools(base);
  if (o.installed) {
    for (const t of ['postconf', 'doveadm', 'pg_isready']) tools.respond(t);
    tools.respond('id', 'uid=5000(vmail) gid=5000(vmail) groups=5000(vmail)\n');
  }

  const dbName = `twql_browser_${randomBytes(6).toString('hex')}`;
  let dbUrl = '';
  if (o.database === 'schema') dbUrl = fixture('database', PG_URL, dbName);
  else if (o.database !== 'none') throw new Error(`unknown database option ${o.database}`);

  const envLines = { ...o.env };
  if (o.admin) {
    envLines.ADMIN_USER = ADMIN_USER;
    envLines.ADMIN_HASH = adminHashOnce();
  }
  fs.writeFileSync(path.join(workDir, '.env'),
    Object.entries(envLines).map(([k, v]) => `${k}=${v}\n`).join(''), { mode: 0o600 });

  const port = await freePort();
  const apiKey = randomBytes(16).toString('hex');
  const env = {
    PATH: tools.dir,
    TWQL_ROOT: root,
    LISTEN_ADDR: `127.0.0.1:${port}`,
    API_KEY: apiKey,
    JWT_SECRET: randomBytes(24).toString('hex'),
    DATABASE_URL: urlWithDatabase(PG_URL, dbName),
    // Servers of parallel tests must not compete for the policy server's real port.
    TWQL_POLICY_ADDR: `127.0.0.1:${await freePort()}`,
  };
  for (const keep of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TZ']) {
    if (process.env[keep]) env[keep] = process.env[keep];
  }
  const outFile = path.join(base, 'server.stdout');
  const errFile = path.join(base, 'server.stderr');
  const child = spawn(BINARY, [], {
    cwd: workDir,
    env,
    stdio: ['ignore', fs.openSync(outFile, 'w'), fs.openSync(errFile, 'w')],
  });
  const server = new Server({
    url: `http://127.0.0.1:${port}`, port, apiKey, root, base, tools, dbUrl, dbName,
    dbServerUrl: PG_URL, child, outFile, errFile,
  });
  const until = Date.now() + 20000;
  while (!(await canConnect(port))) {
    if (child.exitCode !== null || child.signalCode !== null || Date.now() > until) {
      const log = server.log();
      await server.stop();
      throw new Error(`the server did not start:\n${log}`);
    }
    await sleep(50);
  }
  return server;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A page in a context of its own. page.problems collects native dialogs (dismissed),
// uncaught errors, console errors and any request that leaves the server's origin (refused).
export async function newPage(browser, server, opts = {}) {
  const context = await browser.newContext({
    viewport: { width: opts.width ?? 1280, height: opts.height ?? 800 },
    permissions: opts.permissions ?? [],
  });
  const page = await context.newPage();
  page.problems = [];
  page.on('dialog', async (d) => {
    page.problems.push(`native ${d.type()} dialog: ${d.message()}`);
    await d.dismiss().catch(() => {});
  });
  page.on('pageerror', (e) => page.problems.push(`uncaught: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(`console error: ${m.text()}`);
  });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${server.url}/`) || url.startsWith('data:')) return route.fallback();
    page.problems.push(`request outside the host: ${url}`);
    return route.abort();
  });
  return page;
}

// Throws listing the page's problems. allow: patterns of problems a test provokes on purpose
// (a 401 answer is logged by the browser as a failed resource, for example).
export function assertNoProblems(page, { allow = [] } = {}) {
  const left = page.problems.filter((p) => !allow.some((re) => re.test(p)));
  if (left.length) throw new Error(`problems on the page:\n${left.join('\n')}`);
}

// Signs in through the API, puts token and username into the origin's local storage from a
// document that runs no script (the style sheet: /ui/ is the setup page, which redirects),
// then opens path.
export async function openSignedIn(page, server, pagePath) {
  const token = await server.token();
  await page.goto(`${server.url}/ui/fonts/inter.css`);
  await page.evaluate(([t, u]) => {
    localStorage.setItem('token', t);
    localStorage.setItem('username', u);
  }, [token, ADMIN_USER]);
  await page.goto(`${server.url}${pagePath}`);
  return token;
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}

export async function assertNoSideScroll(page) {
  const { scroll, client } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    client: document.documentElement.clientWidth,
  }));
  if (scroll > client) throw new Error(`the page scrolls sideways: ${scroll} px of content in ${client} px`);
}
