// The setup wizard on a fresh host (stand-in installer tools, the database created by the
// installer) unlocked by the setup code from the server's file, a wrong code, a run in
// progress followed by a reload or a second tab, a failed run with Retry, the API key kept
// on screen until Continue, and the sign-in page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  ADMIN_USER, ADMIN_PASSWORD, startServer, launchBrowser, newPage, assertNoProblems, screenshot,
  assertNoSideScroll,
} from './lib/harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';

let browser;
const servers = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const s of servers) await s.stop();
});

async function freshServer(opts) {
  const server = await startServer(opts);
  servers.push(server);
  return server;
}

function gate() {
  let open;
  const promise = new Promise((resolve) => { open = resolve; });
  return { promise, open };
}

const sq = (s) => `'${String(s).replaceAll("'", `'\\''`)}'`;

// Waits until fn() returns a truthy value; fails with what it last saw.
async function until(fn, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function waitText(locator, expected, timeoutMs) {
  let seen;
  await until(async () => {
    seen = await locator.textContent();
    return seen === expected;
  }, `"${expected}" (last seen "${seen}")`, timeoutMs);
}

// [label, badge] of each component row of a section.
function componentRows(region) {
  return region.locator('li').evaluateAll((rows) =>
    rows.map((li) => [li.querySelector('strong').textContent, li.querySelector('.badge').textContent]));
}

function rowsOf(states) {
  return ['PostgreSQL', 'Postfix', 'Dovecot', 'Mail Storage'].map((label, i) => [label, states[i]]);
}

// [text, class] of each line of the installer log panel.
function logLines(page) {
  return page.getByRole('log', { name: 'Installer log' }).locator('div').evaluateAll((lines) =>
    lines.map((l) => [l.textContent, l.className]));
}

async function at360(page, name) {
  await page.setViewportSize({ width: 360, height: 800 });
  await assertNoSideScroll(page);
  await screenshot(page, name);
  await page.setViewportSize({ width: 1280, height: 800 });
}

// Stand-ins for a Debian host's installer tools. The probes of the setup status (pg_isready,
// postconf, doveadm, id) appear only when the installer's apt-get or useradd would make them,
// so the page sees the components turn ready one by one. apt-get holds the Dovecot install
// until the test opens the gate, and the su stand-in creates the configured database.
function fakeDebianInstall(server) {
  const { tools } = server;
  const base = path.dirname(server.root);
  const staged = path.join(base, 'staged-tools');
  const gates = path.join(base, 'gates');
  fs.mkdirSync(staged);
  fs.mkdirSync(gates);
  fs.mkdirSync(path.join(server.root, 'etc'), { recursive: true });
  fs.writeFileSync(path.join(server.root, 'etc/os-release'), 'ID=debian\n');

  for (const t of ['pg_isready', 'postconf', 'doveadm']) tools.respond(t);
  tools.respond('id', 'uid=5000(vmail) gid=5000(vmail) groups=5000(vmail)\n');
  for (const t of ['pg_isready', 'postconf', 'doveadm', 'id']) {
    fs.renameSync(path.join(tools.dir, t), path.join(staged, t));
  }
  for (const t of ['debconf-set-selections', 'cp', 'newaliases', 'groupadd', 'chown', 'chmod', 'sleep',
    'systemctl', 'postmap', 'postfix', 'doveconf']) tools.respond(t);

  const appear = (t) => `[ -f ${sq(path.join(staged, t))} ] && /bin/mv ${sq(path.join(staged, t))} ${sq(tools.dir)}/`;
  tools.setBody('apt-get', `
case " $* " in
  *" update "*)
    echo 'Hit:1 http://deb.debian.org/debian bookworm InRelease'
    echo ${sq(HOSTILE)}
    echo 'W: Failed to fetch http://mirror.invalid/dists/bookworm/Release'
    ;;
  *" postgresql "*) echo '----- Unpacking postgresql -----'; ${appear('pg_isready')} ;;
  *" postfix "*) echo 'Setting up postfix (3.7.11-0+deb12u1) ...'; ${appear('postconf')} ;;
  *" dovecot-core "*)
    for ((i = 0; i < 600; i++)); do [ -f ${sq(path.join(gates, 'dovecot'))} ] && break; /bin/sleep 0.1; done
    echo 'Setting up dovecot-core (1:2.3.19.1+dfsg1-2.1) ...'
    ${appear('doveadm')}
    ;;
esac
exit 0
`);
  tools.setBody('useradd', `${appear('id')}; exit 0`);
  tools.setBody('su', `
if [[ $2 == *'CREATE DATABASE'* ]]; then
  PATH=/usr/bin:/bin /usr/bin/psql ${sq(server.dbServerUrl)} -qc ${sq(`CREATE DATABASE "${server.dbName}"`)} || exit 1
fi
echo ok
`);
  return { releaseDovecot: () => fs.writeFileSync(path.join(gates, 'dovecot'), '') };
}

// Enters the setup code on the page's first section.
async function enterSetupCode(page, code) {
  const section = page.getByRole('region', { name: 'Setup code' });
  await section.waitFor();
  await section.getByRole('textbox', { name: 'Setup code' }).fill(code);
  await section.getByRole('button', { name: 'Continue' }).click();
  return section;
}

// The headers of a JSON request of the wizard's, with the server's setup code.
function wizardHeaders(server) {
  return { 'Content-Type': 'application/json', 'X-Setup-Code': server.setupCode() };
}

// The whole log of the server's current run, once the run has ended.
async function finishedRunLog(server) {
  const res = await fetch(`${server.url}/setup/logs`);
  const text = await res.text();
  assert.ok(text.endsWith('data: __DONE__\n\n'), text);
  return text;
}

test('the wizard takes a fresh host through the install and the first administrator to sign-in', { timeout: 120000 }, async () => {
  const server = await freshServer({ database: 'none', installed: false, admin: false });
  const install = fakeDebianInstall(server);
  try {
    await wizardToSignIn(server, install);
  } finally {
    install.releaseDovecot();
  }
});

async function wizardToSignIn(server, install) {
  const page = await newPage(browser, server, { permissions: ['clipboard-read', 'clipboard-write'] });
  await page.clock.install();
  const requests = [];
  page.on('request', (r) => requests.push(r));
  const sentTo = (p) => requests.filter((r) => new URL(r.url()).pathname === p);

  // Loading, held until the first status answer is let through.
  const firstStatus = gate();
  await page.route(`${server.url}/setup/status`, async (route) => {
    await firstStatus.promise;
    await route.fallback();
  }, { times: 1 });
  await page.goto(`${server.url}/`);
  const loading = page.getByRole('region', { name: 'Loading' });
  await loading.waitFor();
  await screenshot(page, 'setup-loading');
  firstStatus.open();

  // The setup code comes first: the page says where to find it and wants one.
  const codeSection = page.getByRole('region', { name: 'Setup code' });
  await codeSection.waitFor();
  assert.equal(await loading.isVisible(), false);
  assert.deepEqual(await codeSection.locator('code').allTextContents(),
    ['/etc/tarnwell-quayline/setup-code', 'journalctl -u tarnwell-quayline']);
  await codeSection.getByRole('button', { name: 'Continue' }).click();
  await waitText(codeSection.getByRole('alert'), 'Please enter the setup code.');
  await screenshot(page, 'setup-code');
  await at360(page, 'setup-code-360');
  const code = server.setupCode();
  assert.match(code, /^[A-Za-z0-9_-]{22}$/);
  assert.equal(fs.statSync(server.setupCodeFile()).mode & 0o777, 0o600);
  assert.ok(fs.readFileSync(server.outFile, 'utf8').includes(`setup code: ${code}\n`), 'the code is printed');
  await enterSetupCode(page, `  ${code} `);

  // Setup: every component missing, the storage field from the server's configuration.
  const setup = page.getByRole('region', { name: 'Setup' });
  await setup.waitFor();
  assert.equal(await codeSection.isVisible(), false);
  assert.deepEqual(await componentRows(setup), rowsOf(['Missing', 'Missing', 'Missing', 'Missing']));
  const dir = page.getByLabel('Mail Storage Directory');
  assert.equal(await dir.inputValue(), '/var/mail/vhosts');
  await screenshot(page, 'setup-setup');
  await at360(page, 'setup-setup-360');

  // Path checks, each stopping before any request.
  const runButton = page.getByRole('button', { name: 'Run Installer' });
  const pathError = setup.getByRole('alert');
  for (const [value, message] of [
    ['   ', 'Path is required.'],
    ['var/mail', 'Path must be absolute (start with /).'],
    ['/srv/mail store', 'Path cannot contain whitespace.'],
    ['/etc/', 'That path is reserved by the system.'],
    ['//', 'That path is reserved by the system.'],
  ]) {
    await dir.fill(value);
    await runButton.click();
    await waitText(pathError, message);
    assert.equal(await setup.isVisible(), true, value);
  }
  assert.equal(sentTo('/setup/run').length, 0);

  // Run Installer: the path goes out as typed (trimmed, trailing slash kept).
  await dir.fill(' /var/mail/ ');
  await runButton.click();
  const installing = page.getByRole('region', { name: 'Installing' });
  await installing.waitFor();
  assert.equal(await setup.isVisible(), false);
  assert.deepEqual(sentTo('/setup/run').map((r) => r.postDataJSON()), [{ mail_base_dir: '/var/mail/' }]);
  assert.equal(sentTo('/setup/run')[0].headers()['x-setup-code'], code);

  // The log follows the run live: the Dovecot install is still held, and the poll has already
  // turned the components installed so far to ready.
  await until(async () => (await logLines(page)).some(([t]) => t === '=== Installing Dovecot + LMTP + PostgreSQL auth ==='),
    'the Dovecot step in the live log');
  await until(async () => JSON.stringify(await componentRows(installing)) ===
      JSON.stringify(rowsOf(['Ready', 'Ready', 'Missing', 'Missing'])), 'the poll to show PostgreSQL and Postfix ready');
  const lines = await logLines(page);
  const texts = lines.map(([t]) => t);
  assert.deepEqual(texts.slice(0, 4),
    ['Mail storage: /var/mail/', 'Sending install request…', 'Installer started', 'Detected OS family: debian']);
  assert.equal(await installing.getByRole('status').textContent(), 'Installer is running.');
  assert.ok(!texts.includes(''), 'blank lines are dropped');
  const classOf = (text) => lines.find(([t]) => t === text)?.[1];
  // Colours go by whole words: "onerror" is no "error", "bookworm" no "ok".
  assert.equal(classOf(HOSTILE), '', 'shown as text, not coloured');
  assert.equal(classOf('Hit:1 http://deb.debian.org/debian bookworm InRelease'), '');
  assert.equal(await installing.locator('img').count(), 0);
  assert.equal(classOf('W: Failed to fetch http://mirror.invalid/dists/bookworm/Release'), 'line-error');
  assert.equal(classOf('✓ Done: Installing PostgreSQL'), 'line-ok');
  assert.equal(classOf('----- Unpacking postgresql -----'), 'line-heading');
  assert.equal(classOf('Mail storage: /var/mail/'), '');
  assert.equal(await installing.getByRole('button', { name: 'Installing…' }).isDisabled(), true);
  await screenshot(page, 'setup-installing');
  await at360(page, 'setup-installing-360');

  // The rest of the run; the status poll alone brings the complete section.
  install.releaseDovecot();
  const complete = page.getByRole('region', { name: 'Complete' });
  await complete.waitFor({ timeout: 30000 });
  assert.equal(await installing.isVisible(), false);
  assert.ok(sentTo('/setup/status').length >= 3);
  assert.deepEqual(await componentRows(complete), rowsOf(['Ready', 'Ready', 'Ready', 'Ready']));
  assert.ok(await complete.getByText('Setup complete').isVisible());
  assert.ok(await complete.getByText('All components are installed and running.').isVisible());
  const runLog = await finishedRunLog(server);
  assert.ok(runLog.includes('data: Database schema ready.\n'), runLog);
  await screenshot(page, 'setup-complete');
  await at360(page, 'setup-complete-360');

  // Create Admin checks, each stopping before any request.
  const user = page.getByLabel('Username');
  const password = page.getByLabel('Password');
  const create = page.getByRole('button', { name: 'Create Admin & Continue' });
  const adminError = complete.getByRole('alert');
  for (const [u, p, message] of [
    ['', 'secret-1', 'Please enter username and password.'],
    ['   ', 'secret-1', 'Please enter username and password.'],
    ['postmaster', '', 'Please enter username and password.'],
    [' ab ', 'secret-1', 'Username must be at least 3 characters.'],
    ['postmaster', '12345', 'Password must be at least 6 characters.'],
  ]) {
    await user.fill(u);
    await password.fill(p);
    await create.click();
    await waitText(adminError, message);
  }
  assert.equal(sentTo('/setup/create-admin').length, 0);

  // Create the administrator; the page signs in once to show the API key and keeps no token.
  await user.fill('  postmaster  ');
  await password.fill(' wizard pass ');
  await create.click();
  const keySection = page.getByRole('region', { name: 'API key' });
  await keySection.waitFor();
  const keyBox = keySection.locator('#api-key');
  await waitText(keyBox, server.apiKey);
  assert.deepEqual(sentTo('/setup/create-admin').map((r) => r.postDataJSON()),
    [{ username: 'postmaster', password: ' wizard pass ' }]);
  assert.equal(sentTo('/setup/create-admin')[0].headers()['x-setup-code'], code);
  assert.equal(fs.existsSync(server.setupCodeFile()), false, 'the code is gone once the administrator exists');
  const keyRequest = sentTo('/setup/api-key')[0];
  assert.match(keyRequest.headers().authorization, /^Bearer \S+$/);
  assert.equal(await page.evaluate(() => localStorage.getItem('token')), null);
  const envFile = fs.readFileSync(path.join(server.root, 'etc/tarnwell-quayline/.env'), 'utf8');
  assert.match(envFile, /^ADMIN_USER=postmaster$/m);
  assert.deepEqual(await keySection.locator('#key-file code').allTextContents(),
    ['/etc/tarnwell-quayline/.env', 'API_KEY=…']);

  // The key waits for Continue: a minute on the page's clock changes nothing.
  await page.clock.runFor(60000);
  assert.equal(page.url(), `${server.url}/`);
  assert.equal(await keyBox.textContent(), server.apiKey);
  await screenshot(page, 'setup-admin-created');
  await at360(page, 'setup-admin-created-360');

  const copy = keySection.getByRole('button', { name: 'Copy' });
  await copy.click();
  await keySection.getByRole('button', { name: 'Copied!' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), server.apiKey);

  await keySection.getByRole('button', { name: 'Continue' }).click();
  await page.waitForURL(`${server.url}/login`);
  await page.clock.resume();

  // The new administrator signs in.
  await page.route(`${server.url}/dashboard`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>dashboard</title>' }));
  await page.getByLabel('Username').fill('postmaster');
  await page.getByLabel('Password').fill(' wizard pass ');
  await page.getByRole('button', { name: 'Login' }).click();
  await page.waitForURL(`${server.url}/dashboard`);
  const stored = await page.evaluate(() => [localStorage.getItem('token'), localStorage.getItem('username')]);
  assert.equal(stored[1], 'postmaster');
  const verify = await fetch(`${server.url}/auth/verify`, { headers: { Authorization: `Bearer ${stored[0]}` } });
  assert.equal(verify.status, 200);
  assertNoProblems(page);
}

test('a run in progress is followed by a reload and a second tab, a failed run shows its last lines and Retry', { timeout: 120000 }, async () => {
  const server = await freshServer({ database: 'none', installed: false, admin: false });
  const base = path.dirname(server.root);
  const release = path.join(base, 'release-update');
  server.tools.setBody('apt-get', `
echo 'Hit:1 http://deb.debian.org/debian bookworm InRelease'
for ((i = 0; i < 600; i++)); do [ -f ${sq(release)} ] && break; /bin/sleep 0.1; done
echo 'E: no network'
exit 100
`);
  fs.mkdirSync(path.join(server.root, 'etc'), { recursive: true });
  fs.writeFileSync(path.join(server.root, 'etc/os-release'), 'ID=debian\n');
  const runs = [];
  const watch = (page) => {
    const seen = [];
    page.on('request', (r) => {
      const p = new URL(r.url()).pathname;
      seen.push(p);
      if (p === '/setup/run') runs.push(r);
    });
    return seen;
  };
  try {
    // A first tab has the code and shows Run Installer; then a run starts elsewhere.
    const first = await newPage(browser, server);
    watch(first);
    await first.goto(`${server.url}/`);
    await enterSetupCode(first, server.setupCode());
    await first.getByRole('region', { name: 'Setup' }).waitFor();
    const started = await fetch(`${server.url}/setup/run`, { method: 'POST', headers: wizardHeaders(server), body: '{}' });
    assert.equal(started.status, 200);

    // A second tab (or a reload) finds the run: no code asked, no Run Installer offered, the
    // same log stream and status poll.
    const second = await newPage(browser, server);
    await second.clock.install();
    const seen = watch(second);
    await second.goto(`${server.url}/`);
    const installing = second.getByRole('region', { name: 'Installing' });
    await installing.waitFor();
    assert.equal(await installing.getByRole('status').textContent(), 'Installer is running.');
    assert.equal(await second.getByRole('button', { name: 'Run Installer' }).isVisible(), false);
    await until(async () => (await logLines(second)).some(([t]) => t === 'Hit:1 http://deb.debian.org/debian bookworm InRelease'),
      'the run\'s own log in the second tab');
    assert.ok(seen.includes('/setup/logs'));
    assert.ok(await installing.getByText('Checking status every 3 seconds', { exact: false }).isVisible());
    await screenshot(second, 'setup-following-run');
    await at360(second, 'setup-following-run-360');

    // The first tab's Run Installer meets the run and follows it instead of failing.
    await first.getByRole('button', { name: 'Run Installer' }).click();
    const firstInstalling = first.getByRole('region', { name: 'Installing' });
    await firstInstalling.waitFor();
    await waitText(firstInstalling.getByRole('status'), 'Installer is running.');
    await until(async () => (await logLines(first)).some(([t]) => t === 'Another install is already running; following it.'),
      'the first tab following the run');
    assert.equal(runs.length, 1);

    // The run fails: "Installation failed", its last lines, Retry; the spinner and the
    // "Checking status" note go, and nothing polls any more.
    fs.writeFileSync(release, '');
    const failed = second.getByRole('region', { name: 'Installation failed' });
    await failed.waitFor({ timeout: 30000 });
    const lastLines = await failed.getByRole('log', { name: 'Last log lines' }).locator('div').allTextContents();
    assert.ok(lastLines.length > 0 && lastLines.length <= 12, JSON.stringify(lastLines));
    assert.ok(lastLines.includes('E: no network'), JSON.stringify(lastLines));
    assert.equal(await installing.isVisible(), false);
    assert.equal(await second.locator('.spinner').isVisible(), false);
    assert.equal(await second.getByText('Checking status every 3 seconds', { exact: false }).isVisible(), false);
    const polls = seen.filter((p) => p === '/setup/status').length;
    await second.clock.runFor(10000);
    assert.equal(seen.filter((p) => p === '/setup/status').length, polls, 'no status poll after the end');
    await screenshot(second, 'setup-failed');
    await at360(second, 'setup-failed-360');
    await first.getByRole('region', { name: 'Installation failed' }).waitFor({ timeout: 30000 });

    // Retry in the tab that never had the code asks for it, then runs the installer again.
    await failed.getByRole('button', { name: 'Retry' }).click();
    await enterSetupCode(second, server.setupCode());
    await until(async () => runs.length === 2, 'the second run request');
    assert.equal(runs[1].headers()['x-setup-code'], server.setupCode());
    await failed.waitFor({ timeout: 30000 });
    assertNoProblems(first, { allow: [/status of 409/] });
    assertNoProblems(second);
  } finally {
    fs.writeFileSync(release, '');
  }
});

test('an installed host without an administrator asks for the code, refuses a wrong one, opens on Create Admin and shows the server\'s refusal', { timeout: 120000 }, async () => {
  const server = await freshServer({ admin: false });
  const page = await newPage(browser, server);
  const created = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/setup/create-admin') created.push(r); });
  await page.goto(`${server.url}/`);
  const complete = page.getByRole('region', { name: 'Complete' });

  // A wrong code is found out when it is used: the server refuses it and the page asks again.
  const codeSection = await enterSetupCode(page, 'not-the-setup-code');
  await complete.waitFor();
  assert.deepEqual(await componentRows(complete), rowsOf(['Ready', 'Ready', 'Ready', 'Ready']));
  await page.getByLabel('Username').fill('second');
  await page.getByLabel('Password').fill('second-pass');
  await page.getByRole('button', { name: 'Create Admin & Continue' }).click();
  await waitText(codeSection.getByRole('alert'), 'The setup code was not accepted. Check it and enter it again.');
  assert.equal(await complete.isVisible(), false);
  assert.equal(created.length, 1);
  assert.equal(created[0].headers()['x-setup-code'], 'not-the-setup-code');
  assert.doesNotMatch(fs.readFileSync(path.join(server.root, 'etc/tarnwell-quayline/.env'), 'utf8'), /ADMIN_USER/);
  const wrong = await fetch(`${server.url}/setup/create-admin`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'first', password: 'first-pass', setup_code: 'not-the-setup-code' }),
  });
  assert.equal(wrong.status, 401);
  assert.deepEqual(await wrong.json(), { error: 'setup code required' });
  await screenshot(page, 'setup-code-refused');

  // The right code brings the form back as it was.
  await enterSetupCode(page, server.setupCode());
  await complete.waitFor();
  assert.equal(await page.getByLabel('Username').inputValue(), 'second');

  // Someone else creates the administrator first.
  const first = await fetch(`${server.url}/setup/create-admin`, {
    method: 'POST', headers: wizardHeaders(server), body: JSON.stringify({ username: 'first', password: 'first-pass' }),
  });
  assert.equal(first.status, 200);
  await page.getByRole('button', { name: 'Create Admin & Continue' }).click();
  const refused = await (await fetch(`${server.url}/setup/create-admin`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'third', password: 'third-pass' }),
  })).json();
  await waitText(complete.getByRole('alert'), `Error: ${refused.error}`);
  assert.equal(await page.getByRole('button', { name: 'Create Admin & Continue' }).isEnabled(), true);
  assert.equal(await page.getByRole('region', { name: 'API key' }).isVisible(), false);
  assert.equal(page.url(), `${server.url}/`);
  await screenshot(page, 'setup-admin-refused');
  assertNoProblems(page, { allow: [/status of 403/, /status of 401/] });
});

test('sign-in: an installed host goes to it, refusals are shown, a good sign-in is kept', { timeout: 120000 }, async () => {
  const server = await freshServer();
  const page = await newPage(browser, server);
  const requests = [];
  page.on('request', (r) => requests.push(new URL(r.url()).pathname));
  await page.route(`${server.url}/dashboard`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>dashboard</title>' }));
  const storage = () => page.evaluate(() => [localStorage.getItem('token'), localStorage.getItem('username')]);

  // Installed with an administrator: the wizard hands over at once.
  await page.goto(`${server.url}/`);
  await page.waitForURL(`${server.url}/login`);
  assert.ok(await page.getByText('Admin Dashboard').isVisible());
  await screenshot(page, 'login');
  await at360(page, 'login-360');

  const user = page.getByLabel('Username');
  const password = page.getByLabel('Password');
  const loginButton = page.getByRole('button', { name: 'Login' });
  const error = page.getByRole('alert');

  // A name of blanks is refused on the page.
  await user.fill('   ');
  await password.fill(ADMIN_PASSWORD);
  await loginButton.click();
  await waitText(error, 'Please enter username and password');
  assert.equal(requests.filter((p) => p === '/auth/login').length, 0);

  // A wrong password shows the server's refusal.
  await user.fill(ADMIN_USER);
  await password.fill('not-the-password');
  await loginButton.click();
  await waitText(error, 'invalid credentials');
  assert.equal(await loginButton.isEnabled(), true);
  assert.deepEqual(await storage(), [null, null]);
  await screenshot(page, 'login-refused');

  // The right password: token and name kept, on to the dashboard.
  await user.fill(` ${ADMIN_USER} `);
  await password.fill(ADMIN_PASSWORD);
  await loginButton.click();
  await page.waitForURL(`${server.url}/dashboard`);
  const [token, username] = await storage();
  assert.equal(username, ADMIN_USER);
  const verify = await fetch(`${server.url}/auth/verify`, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(verify.status, 200);

  // A kept token that still verifies skips the form.
  await page.goto(`${server.url}/login`);
  await page.waitForURL(`${server.url}/dashboard`);

  // A kept token that fails verification is forgotten and the form stays.
  await page.evaluate(() => {
    localStorage.setItem('token', 'not.a.token');
    localStorage.setItem('username', 'admin');
  });
  const verified = page.waitForResponse(`${server.url}/auth/verify`);
  await page.goto(`${server.url}/login`);
  assert.equal((await verified).status(), 401);
  await until(async () => (await storage())[0] === null, 'the bad token to be removed');
  assert.deepEqual(await storage(), [null, null]);
  assert.equal(page.url(), `${server.url}/login`);
  assert.ok(await page.getByRole('button', { name: 'Login' }).isVisible());
  assertNoProblems(page, { allow: [/status of 401/] });
});

test('the wizard says so when the server cannot be reached', { timeout: 120000 }, async () => {
  const server = servers[servers.length - 1] ?? await freshServer();
  const page = await newPage(browser, server);
  await page.route(`${server.url}/setup/status`, (route) => route.abort());
  await page.goto(`${server.url}/`);
  const line = page.getByText(/^Could not reach server: /);
  await line.waitFor();
  assert.equal(await line.textContent(), 'Could not reach server: Failed to fetch');
  await screenshot(page, 'setup-unreachable');
  assertNoProblems(page, { allow: [/net::ERR_FAILED/] });
});
